// The current user's proxy settings, as WinHTTP reads them from the Internet
// settings that the Windows settings app and the Internet options edit.
// The header first: Asio's Winsock headers must come before windows.h.
#include "proxy/proxy_settings.h"

#include <windows.h>
#include <winhttp.h>

#include <string>

namespace brenvo::proxy {
namespace {

std::string narrow(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();  // the terminating NUL
  return out;
}

// The strings of the answer belong to the caller, which frees them with GlobalFree.
struct OwnedConfig {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  ~OwnedConfig() {
    for (LPWSTR text : {config.lpszAutoConfigUrl, config.lpszProxy, config.lpszProxyBypass}) {
      if (text != nullptr) ::GlobalFree(text);
    }
  }
};

}  // namespace

Result<SystemProxyConfig> ReadSystemProxyConfig() {
  OwnedConfig owned;
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&owned.config)) {
    const DWORD error = ::GetLastError();
    // No settings at all: a user who never set a proxy.
    if (error == ERROR_FILE_NOT_FOUND) return SystemProxyConfig{};
    return Error("WinHttpGetIEProxyConfigForCurrentUser failed with error " + std::to_string(error));
  }
  SystemProxyConfig config;
  config.auto_detect = owned.config.fAutoDetect != FALSE;
  config.auto_config_url = narrow(owned.config.lpszAutoConfigUrl);
  config.proxy = narrow(owned.config.lpszProxy);
  config.bypass = narrow(owned.config.lpszProxyBypass);
  return config;
}

}  // namespace brenvo::proxy
