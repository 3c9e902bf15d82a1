/*
 * Opens IPv4 sockets, blocking or not, and moves bytes over them, through OpenSSL when an SSL
 * object is given and straight through the socket otherwise. Both paths are reduced to the same Io
 * outcomes, so callers need no TLS branch of their own. The blocking loops are built on the
 * single-step calls and treat a would-block result as an expired socket timeout.
 */
#include "client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "wire.h"

namespace peers {

namespace {

sockaddr_in addressOf(const Target& target) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(target.port));
  inet_pton(AF_INET, target.addr.c_str(), &addr.sin_addr);
  return addr;
}

// Must run right after the failed call on the same thread, because SSL_get_error also looks at
// that thread's error queue. A close_notify from the peer counts as a clean EOF.
Io sslOutcome(SSL* ssl, int r) {
  switch (SSL_get_error(ssl, r)) {
    case SSL_ERROR_WANT_READ:
      return Io::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return Io::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return Io::kEof;
    default:
      // Leftover queue entries would make SSL_get_error misjudge a later call on another
      // connection of this thread.
      ERR_clear_error();
      return Io::kError;
  }
}

}  // namespace

SSL_CTX* NewClientContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_default_verify_paths(ctx);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  // Partial writes let a large write report progress after one record. The moving buffer mode
  // allows a retry from a different address, as long as the contents are the same.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

int StartConnect(const Target& target) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  SetNoDelay(fd);
  sockaddr_in addr = addressOf(target);
  // EINPROGRESS is the normal start here; the real result comes later through SO_ERROR, once the
  // socket turns writable.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

int ConnectBlocking(const Target& target, double timeout_seconds) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  SetNoDelay(fd);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout_seconds);
  // The fraction becomes microseconds: 2.5 gives tv_sec 2 and tv_usec 500000.
  tv.tv_usec = static_cast<suseconds_t>((timeout_seconds - static_cast<double>(tv.tv_sec)) * 1e6);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Set before connect(), since on Linux the send timeout bounds the connect as well.
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr = addressOf(target);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

SSL* NewClientSsl(SSL_CTX* ctx, int fd, const std::string& host) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, host.c_str());
  // Together with SSL_VERIFY_PEER in the context, a certificate for another name fails the
  // handshake.
  SSL_set1_host(ssl, host.c_str());
  SSL_set_connect_state(ssl);
  return ssl;
}

Io ReadSome(int fd, SSL* ssl, void* buf, std::size_t len, std::size_t* n) {
  if (ssl != nullptr) {
    int r = SSL_read_ex(ssl, buf, len, n) ? 1 : 0;
    return r == 1 ? Io::kDone : sslOutcome(ssl, r);
  }
  ssize_t r = read(fd, buf, len);
  if (r > 0) {
    *n = static_cast<std::size_t>(r);
    return Io::kDone;
  }
  if (r == 0) return Io::kEof;
  return errno == EAGAIN || errno == EINTR ? Io::kWantRead : Io::kError;
}

Io WriteSome(int fd, SSL* ssl, const void* buf, std::size_t len, std::size_t* n) {
  if (ssl != nullptr) {
    int r = SSL_write_ex(ssl, buf, len, n) ? 1 : 0;
    return r == 1 ? Io::kDone : sslOutcome(ssl, r);
  }
  // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
  ssize_t r = send(fd, buf, len, MSG_NOSIGNAL);
  if (r >= 0) {
    *n = static_cast<std::size_t>(r);
    return Io::kDone;
  }
  return errno == EAGAIN || errno == EINTR ? Io::kWantWrite : Io::kError;
}

bool WriteAll(int fd, SSL* ssl, const void* buf, std::size_t len) {
  const auto* p = static_cast<const unsigned char*>(buf);
  while (len > 0) {
    std::size_t n = 0;
    Io io = WriteSome(fd, ssl, p, len, &n);
    // Only a signal is retried. A timeout arrives as the same kWantWrite but with errno EAGAIN,
    // and falls through to the failure below.
    if (io == Io::kWantWrite && ssl == nullptr && errno == EINTR) continue;
    if (io != Io::kDone) return false;  // a blocking socket would-blocks only on timeout
    p += n;
    len -= n;
  }
  return true;
}

// On false, part of `buf` may already be filled, and the count is not reported.
bool ReadFull(int fd, SSL* ssl, void* buf, std::size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    std::size_t n = 0;
    Io io = ReadSome(fd, ssl, p, len, &n);
    if (io == Io::kWantRead && ssl == nullptr && errno == EINTR) continue;
    if (io != Io::kDone) return false;
    p += n;
    len -= n;
  }
  return true;
}

}  // namespace peers
