/*
 * Opens a connection through a SOCKS5 proxy on a socket that is already connected to it. The
 * request is built and the lengths are checked before anything is sent, so bad input fails without
 * touching the socket. Then come three steps in fixed order: agree on a method and log in if
 * asked, send the request, read the reply. Each step reads an exact number of bytes, and the first
 * failure ends the exchange and is returned as an Error.
 */
#include "proxy/socks5.h"

#include <openssl/crypto.h>

#include "proxy/proxy_exchange.h"

namespace brenvo::proxy {

namespace asio = boost::asio;

namespace {

constexpr char kVersion = 5;
constexpr unsigned char kNoAuthentication = 0x00;
constexpr unsigned char kUserPassword = 0x02;
constexpr unsigned char kNoAcceptableMethod = 0xff;
constexpr char kConnect = 1;
constexpr unsigned char kIPv4 = 1;
constexpr unsigned char kDomainName = 3;
constexpr unsigned char kIPv6 = 4;
// Lengths of names and credentials travel in one byte, so 255 is the largest that fits.
constexpr std::size_t kMaxField = 255;

// Codes index the table directly, so its order matters; 9 and above give, for example, "unknown
// failure (SOCKS5 reply 9)".
std::string replyText(unsigned char code) {
  static const char* const kReasons[] = {
      "succeeded",
      "general SOCKS server failure",
      "connection not allowed by ruleset",
      "network unreachable",
      "host unreachable",
      "connection refused",
      "TTL expired",
      "command not supported",
      "address type not supported",
  };
  const std::string reason = code < std::size(kReasons) ? kReasons[code] : "unknown failure";
  return reason + " (SOCKS5 reply " + std::to_string(code) + ")";
}

asio::awaitable<Error> chooseMethod(asio::ip::tcp::socket& socket, const OutboundProxy& proxy) {
  // Version, number of methods, then the methods: 5, 2, 0, 2 with credentials and 5, 1, 0 without.
  // The count must match the bytes that follow it.
  const std::string greeting = proxy.has_credentials ? std::string{kVersion, 2, static_cast<char>(kNoAuthentication),
                                                                   static_cast<char>(kUserPassword)}
                                                     : std::string{kVersion, 1, static_cast<char>(kNoAuthentication)};
  if (Error err = co_await WriteToProxy(socket, greeting)) co_return err;
  Result<std::string> answer = co_await ReadFromProxy(socket, 2);
  if (!answer) co_return answer.error();
  if ((*answer)[0] != kVersion) co_return Error("the proxy does not speak SOCKS5");
  // Unsigned, because 0xff in a signed char would be -1 and never equal kNoAcceptableMethod.
  const auto method = static_cast<unsigned char>((*answer)[1]);
  if (method == kNoAuthentication) co_return Error{};
  if (method == kUserPassword && proxy.has_credentials) {
    // The login message has its own version, 1, not kVersion; each field follows its length byte.
    std::string request{1, static_cast<char>(proxy.username.size())};
    request += proxy.username;
    request += static_cast<char>(proxy.password.size());
    request += proxy.password;
    Error written = co_await WriteToProxy(socket, request);
    // Wipes the password from this buffer before the result is checked, so a write that returns an
    // error clears it too.
    OPENSSL_cleanse(request.data(), request.size());
    if (written) co_return written;
    Result<std::string> status = co_await ReadFromProxy(socket, 2);
    if (!status) co_return status.error();
    if ((*status)[1] != 0) co_return Error("the proxy refused the user name and password");
    co_return Error{};
  }
  if (method == kNoAcceptableMethod && !proxy.has_credentials) {
    co_return Error("the proxy asks for a user name and password");
  }
  co_return Error("the proxy accepts none of the offered authentication methods");
}

Result<std::string> connectRequest(const Socks5Destination& destination) {
  std::string request{kVersion, kConnect, 0};
  if (const auto* name = std::get_if<std::string>(&destination.host)) {
    if (name->empty() || name->size() > kMaxField) return Error("the name is too long for SOCKS5");
    request += static_cast<char>(kDomainName);
    request += static_cast<char>(name->size());
    request += *name;
  } else {
    const auto& address = std::get<asio::ip::address>(destination.host);
    if (address.is_v4()) {
      const auto bytes = address.to_v4().to_bytes();
      request += static_cast<char>(kIPv4);
      request.append(bytes.begin(), bytes.end());
    } else {
      const auto bytes = address.to_v6().to_bytes();
      request += static_cast<char>(kIPv6);
      request.append(bytes.begin(), bytes.end());
    }
  }
  // The port goes high byte first: 443 is sent as 1, 187.
  request += static_cast<char>(destination.port >> 8);
  request += static_cast<char>(destination.port & 0xff);
  return request;
}

// The reply's bound address is read to its end, so that nothing of it is
// taken for the gateway's first bytes.
asio::awaitable<Error> readReply(asio::ip::tcp::socket& socket) {
  Result<std::string> head = co_await ReadFromProxy(socket, 4);
  if (!head) co_return head.error();
  if ((*head)[0] != kVersion) co_return Error("the proxy does not speak SOCKS5");
  const auto code = static_cast<unsigned char>((*head)[1]);
  if (code != 0) co_return Error(replyText(code));
  // Counts what is still unread after the four-byte head: 6 bytes for IPv4, 18 for IPv6, and 13
  // for an 11-byte name once its length byte is read.
  std::size_t rest = 2;  // the port
  switch (static_cast<unsigned char>((*head)[3])) {
    case kIPv4: rest += 4; break;
    case kIPv6: rest += 16; break;
    case kDomainName: {
      Result<std::string> length = co_await ReadFromProxy(socket, 1);
      if (!length) co_return length.error();
      // Without the unsigned cast a length above 127 could turn negative and wrap the sum.
      rest += static_cast<unsigned char>((*length)[0]);
      break;
    }
    default: co_return Error("the proxy's answer has an unknown address type");
  }
  Result<std::string> bound = co_await ReadFromProxy(socket, rest);
  if (!bound) co_return bound.error();
  co_return Error{};
}

}  // namespace

asio::awaitable<Error> Socks5Connect(asio::ip::tcp::socket& socket, const Socks5Destination& destination,
                                     const OutboundProxy& proxy) {
  Result<std::string> request = connectRequest(destination);
  if (!request) co_return request.error();
  // A length of 256 would be sent as 0, and the proxy would misread the bytes after it.
  if (proxy.has_credentials && (proxy.username.size() > kMaxField || proxy.password.size() > kMaxField)) {
    co_return Error("a SOCKS5 user name or password is longer than 255 bytes");
  }
  if (Error err = co_await chooseMethod(socket, proxy)) co_return err;
  if (Error err = co_await WriteToProxy(socket, *request)) co_return err;
  co_return co_await readReply(socket);
}

}  // namespace brenvo::proxy
