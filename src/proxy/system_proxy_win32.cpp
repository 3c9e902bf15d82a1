// The current user's proxy settings, as WinHTTP reads them from the Internet
// settings that the Windows settings app and the Internet options edit.
// The header first: Asio's Winsock headers must come before windows.h.
#include "proxy/proxy_settings.h"

#include <windows.h>
#include <winhttp.h>

#include <memory>
#include <string>

#include "base/text.h"

namespace brenvo::proxy {
namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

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

struct SessionCloser {
  void operator()(void* session) const { ::WinHttpCloseHandle(session); }
};

// The answer's strings belong to the caller, which frees them with GlobalFree.
struct OwnedProxyInfo {
  WINHTTP_PROXY_INFO info{};
  ~OwnedProxyInfo() {
    for (LPWSTR text : {info.lpszProxy, info.lpszProxyBypass}) {
      if (text != nullptr) ::GlobalFree(text);
    }
  }
};

// Each step of fetching a configuration script (name lookup, connect, send,
// receive) gives up after this long, so that a script address that never
// answers costs a connection a few seconds, not WinHTTP's default minute.
constexpr int kScriptStepLimitMs = 4000;

std::string windowsWords(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_IGNORE_INSERTS,
                       ::GetModuleHandleW(L"winhttp.dll"), error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string words = n > 0 && text != nullptr ? ReasonFromSentence(narrow(text)) : "";
  ::LocalFree(text);
  return words.empty() ? "error " + std::to_string(error) : words;
}

AutomaticAnswer askWinHttp(const SystemProxyConfig& config, const std::string& url) {
  std::unique_ptr<void, SessionCloser> session(
      ::WinHttpOpen(L"brenvo-proxy", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return {std::nullopt, "WinHttpOpen failed: " + windowsWords(::GetLastError())};
  ::WinHttpSetTimeouts(session.get(), kScriptStepLimitMs, kScriptStepLimitMs, kScriptStepLimitMs, kScriptStepLimitMs);

  const std::wstring script = widen(config.auto_config_url);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (config.auto_detect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (!script.empty()) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script.c_str();
  }
  // Never hand the user's Windows credentials to whoever serves the script.
  options.fAutoLogonIfChallenged = FALSE;

  const std::wstring target = widen(url);
  OwnedProxyInfo owned;
  if (!::WinHttpGetProxyForUrl(session.get(), target.c_str(), &options, &owned.info)) {
    const DWORD error = ::GetLastError();
    switch (error) {
      // No script anywhere, or one that fails: as a browser does, directly.
      case ERROR_WINHTTP_AUTODETECTION_FAILED:
      case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT: return {};
      case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
        return {std::nullopt, "the configuration script cannot be downloaded"};
      default: return {std::nullopt, windowsWords(error)};
    }
  }
  if (owned.info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || owned.info.lpszProxy == nullptr) return {};
  Result<std::optional<OutboundProxy>> proxy = ParseAutomaticAnswer(narrow(owned.info.lpszProxy));
  if (!proxy)
    return {std::nullopt,
            "the configuration script names a proxy that cannot be used (" + proxy.error().message() + ")"};
  return {std::move(*proxy), ""};
}

}  // namespace

FindProxyFunc SystemAutomaticProxy(const SystemProxyConfig& config) {
  return [config](const std::string& url) { return askWinHttp(config, url); };
}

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
