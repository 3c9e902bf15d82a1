#include "tls_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brenvo::testsupport {
namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "test gateway: %s\n", what.c_str());
  std::abort();
}

std::string openSslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "connection closed";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "unknown TLS error";
}

SSL_CTX* newServerContext(const CertifiedKey& certificate) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) die("cannot make an SSL_CTX");
  BIO* bio = BIO_new_mem_buf(certificate.cert_pem.data(), static_cast<int>(certificate.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  bio = BIO_new_mem_buf(certificate.key_pem.data(), static_cast<int>(certificate.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    die("cannot load the gateway certificate");
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Each client gets a full handshake; the tunnel must not rely on resumption.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  return ctx;
}

int listenOn(const std::string& address, std::uint16_t port, std::uint16_t& bound_port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) die("not an IPv4 address: " + address);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    die("bind " + address + ":" + std::to_string(port) + ": " + std::strerror(errno));
  }
  if (listen(fd, SOMAXCONN) != 0) die(std::string("listen: ") + std::strerror(errno));
  socklen_t size = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  bound_port = ntohs(addr.sin_port);
  return fd;
}

bool writeAll(SSL* ssl, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    std::size_t written = 0;
    if (SSL_write_ex(ssl, data.data() + done, data.size() - done, &written) != 1) return false;
    done += written;
  }
  return true;
}

}  // namespace

TlsGateway::TlsGateway(const TestCA& ca, GatewayOptions options) : TlsGateway(ca.Issue(options.names), options) {}

TlsGateway::TlsGateway(const CertifiedKey& certificate, GatewayOptions options) : options_(std::move(options)) {
  ctx_ = newServerContext(certificate);
  listen_fd_ = listenOn(options_.address, options_.port, port_);
  accept_thread_ = std::thread([this] { acceptLoop(); });
}

TlsGateway::~TlsGateway() {
  Stop();
  SSL_CTX_free(ctx_);
}

void TlsGateway::Stop() {
  if (stopping_.exchange(true)) return;
  // shutdown wakes the blocked accept and every blocked read or write.
  shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) thread.join();
}

void TlsGateway::acceptLoop() {
  while (!stopping_) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    std::size_t index = sessions_.size();
    sessions_.emplace_back();
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd, index] { serve(fd, index); });
    changed_.notify_all();
  }
}

void TlsGateway::serve(int fd, std::size_t index) {
  if (options_.mode == GatewayMode::kSilent) {
    silent(fd, index);
  } else {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    ERR_clear_error();
    if (SSL_accept(ssl) == 1) {
      const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      update(index, [&](GatewaySession& s) {
        s.handshake_ok = true;
        s.sni = sni != nullptr ? sni : "";
      });
      serveTls(ssl, index);
    } else {
      std::string reason = openSslReason();
      update(index, [&](GatewaySession& s) { s.handshake_error = reason; });
    }
    SSL_free(ssl);
  }
  {
    std::lock_guard lock(mu_);
    open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
    close(fd);
  }
  update(index, [](GatewaySession& s) { s.finished = true; });
}

void TlsGateway::serveTls(SSL* ssl, std::size_t index) {
  if (options_.mode == GatewayMode::kSendFirstThenClose) {
    if (!writeAll(ssl, options_.response)) return;
    SSL_shutdown(ssl);  // our close-notify; reading goes on
  }
  std::size_t total = 0;
  char buffer[16384];
  for (;;) {
    std::size_t n = 0;
    ERR_clear_error();
    if (SSL_read_ex(ssl, buffer, sizeof buffer, &n) != 1) {
      if (SSL_get_error(ssl, 0) == SSL_ERROR_ZERO_RETURN) {
        update(index, [](GatewaySession& s) { s.close_notify = true; });
        break;
      }
      return;  // reset or end of stream without close-notify: no answer
    }
    total += n;
    update(index, [&](GatewaySession& s) { s.received.append(buffer, n); });
    if (options_.mode == GatewayMode::kEcho && !writeAll(ssl, std::string(buffer, n))) return;
  }
  if (options_.mode == GatewayMode::kRespondAfterCloseNotify) {
    std::string answer = options_.response.empty() ? "received " + std::to_string(total) + " bytes\n" : options_.response;
    if (!writeAll(ssl, answer)) return;
  }
  if (options_.mode != GatewayMode::kSendFirstThenClose) SSL_shutdown(ssl);
}

void TlsGateway::silent(int fd, std::size_t index) {
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    update(index, [&](GatewaySession& s) { s.received.append(buffer, static_cast<std::size_t>(n)); });
  }
}

void TlsGateway::update(std::size_t index, const std::function<void(GatewaySession&)>& change) {
  std::lock_guard lock(mu_);
  change(sessions_[index]);
  changed_.notify_all();
}

std::vector<GatewaySession> TlsGateway::Sessions() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

std::size_t TlsGateway::Accepted() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

std::size_t TlsGateway::Handshakes() const {
  std::lock_guard lock(mu_);
  return std::count_if(sessions_.begin(), sessions_.end(), [](const GatewaySession& s) { return s.handshake_ok; });
}

bool TlsGateway::WaitUntil(const std::function<bool(const std::vector<GatewaySession>&)>& done,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return done(sessions_); });
}

}  // namespace brenvo::testsupport
