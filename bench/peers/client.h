// The load generator's side of a connection: plain TCP to a tunnel's local
// port, or TLS straight to the gateway (SNI and certificate verification
// on, trust from OpenSSL's default paths, so SSL_CERT_FILE applies).
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <string>

namespace peers {

/// Where to connect, and whether to speak TLS on the way.
struct Target {
  std::string addr = "127.0.0.1";
  int port = 0;
  std::string tls_host;  // empty: plain TCP
};

/// One client SSL_CTX for every connection: full handshakes only.
SSL_CTX* NewClientContext();

/// A new non-blocking socket with connect() under way; -1 on failure.
int StartConnect(const Target& target);

/// A connected blocking socket with send and receive timeouts; -1 on failure.
int ConnectBlocking(const Target& target, double timeout_seconds);

/// The SSL of a new client connection on `fd` (SNI and host check set).
SSL* NewClientSsl(SSL_CTX* ctx, int fd, const std::string& host);

/// Outcome of one non-blocking step.
enum class Io { kDone, kWantRead, kWantWrite, kEof, kError };

/// Reads or writes on `fd`, through `ssl` when it is not null. `n` gets the
/// bytes moved when the result is kDone.
Io ReadSome(int fd, SSL* ssl, void* buf, std::size_t len, std::size_t* n);
Io WriteSome(int fd, SSL* ssl, const void* buf, std::size_t len, std::size_t* n);

/// Blocking forms on a blocking socket: false on error, timeout or early EOF.
bool WriteAll(int fd, SSL* ssl, const void* buf, std::size_t len);
bool ReadFull(int fd, SSL* ssl, void* buf, std::size_t len);

}  // namespace peers
