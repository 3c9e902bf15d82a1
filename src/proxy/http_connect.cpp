#include "proxy/http_connect.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/quote.h"
#include "proxy/proxy_exchange.h"

namespace brenvo::proxy {

namespace asio = boost::asio;

namespace {

// An answer's head is a status line and a few headers; a proxy that sends
// more before the blank line is not one this process can talk to.
constexpr std::size_t kMaxAnswerHead = 16 * 1024;

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Wipes a text that held credentials before its memory goes back.
void wipe(std::string& text) {
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

std::string request(const std::string& target, const OutboundProxy& proxy) {
  std::string text = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (proxy.has_credentials) {
    std::string credentials = proxy.username + ":" + proxy.password;
    std::string encoded = base64(credentials);
    text += "Proxy-Authorization: Basic " + encoded + "\r\n";
    wipe(credentials);
    wipe(encoded);
  }
  text += "\r\n";
  return text;
}

// The status line's code and reason, or why the answer is not HTTP.
struct Status {
  int code = 0;
  std::string line;  // "403 Forbidden", safe to print
};

Result<Status> parseStatusLine(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  // "HTTP/1.x SSS[ reason]"
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ') {
    return Error("the proxy's answer is not HTTP: " + Quote(line.substr(0, 64)));
  }
  const std::string_view code = line.substr(9, 3);
  for (char c : code) {
    if (c < '0' || c > '9') return Error("the proxy's answer has no status code: " + Quote(line.substr(0, 64)));
  }
  if (line.size() > 12 && line[12] != ' ')
    return Error("the proxy's answer has no status code: " + Quote(line.substr(0, 64)));
  Status status;
  status.code = std::stoi(std::string(code));
  std::string_view reason = line.size() > 13 ? line.substr(13) : std::string_view();
  status.line = std::string(code);
  if (!reason.empty()) status.line += " " + EscapeControls(reason.substr(0, 200));
  return status;
}

}  // namespace

asio::awaitable<Error> HttpConnect(asio::ip::tcp::socket& socket, const std::string& target,
                                   const OutboundProxy& proxy) {
  std::string text = request(target, proxy);
  Error written = co_await WriteToProxy(socket, text);
  wipe(text);
  if (written) co_return written;

  // The gateway speaks only after the TLS client hello, which is not sent
  // yet: everything that arrives now is the proxy's answer.
  std::string head;
  std::size_t end = std::string::npos;
  char chunk[1024];
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > kMaxAnswerHead) co_return Error("the proxy's answer is too long");
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error(head.empty() ? ProxyIoError(ec) : ProxyIoError(ec) + " in the middle of its answer");
    head.append(chunk, n);
  }
  Result<Status> status = parseStatusLine(head);
  if (!status) co_return status.error();
  if (status->code < 200 || status->code > 299) co_return Error(status->line);
  if (head.size() > end + 4) co_return Error("the proxy sent data before the gateway could answer");
  co_return Error{};
}

}  // namespace brenvo::proxy
