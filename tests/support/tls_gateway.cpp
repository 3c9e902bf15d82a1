#include "tls_gateway.h"

#ifndef _WIN32
#include <fcntl.h>
#endif
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <utility>

namespace brenvo::testsupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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
  // The gateway serves whatever certificate a test gives it, a weak key
  // included: refusing one is the client's part.
  SSL_CTX_set_security_level(ctx, 0);
  BIO* bio = BIO_new_mem_buf(certificate.cert_pem.data(), static_cast<int>(certificate.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  std::vector<X509*> intermediates;
  while (X509* intermediate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) intermediates.push_back(intermediate);
  ERR_clear_error();  // the end of the text reads as a missing certificate
  BIO_free(bio);
  bio = BIO_new_mem_buf(certificate.key_pem.data(), static_cast<int>(certificate.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    die("cannot load the gateway certificate");
  }
  // The intermediates go out with the certificate in every handshake; they
  // attach to the certificate loaded last.
  for (X509* intermediate : intermediates) {
    if (SSL_CTX_add0_chain_cert(ctx, intermediate) != 1) die("cannot add an intermediate certificate");
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Each client gets a full handshake; the tunnel must not rely on resumption.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  return ctx;
}

void listenOn(tcp::acceptor& acceptor, const std::string& address, std::uint16_t port) {
  boost::system::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(address, ec);
  if (ec) die("not an IP address: " + address);
  const tcp::endpoint endpoint(ip, port);
  if (acceptor.open(endpoint.protocol(), ec); ec) die("socket: " + ec.message());
#ifndef _WIN32
  // Takes the port back while earlier connections linger in TIME_WAIT.
  // Windows' SO_REUSEADDR would rather share a port that is in use.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // Asio opens sockets inheritable: a program the test starts would keep
  // the port listening after the gateway stops, and nothing would answer.
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
#endif
  if (acceptor.bind(endpoint, ec); ec) die("bind " + address + ":" + std::to_string(port) + ": " + ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) die("listen: " + ec.message());
}

// A connection thread's blocking wait for one receive or send, carried out on
// the gateway's I/O thread like every other use of the socket. Asio's sends
// never raise SIGPIPE when a client has gone.
template <typename Start>
std::size_t onIoThread(tcp::socket& socket, boost::system::error_code& ec, Start start) {
  using Outcome = std::pair<boost::system::error_code, std::size_t>;
  // Shared with the handler, which may still be returning from set_value
  // when the wait below is over.
  auto outcome = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> ready = outcome->get_future();
  asio::post(socket.get_executor(), [&socket, start, outcome] {
    start(socket, [outcome](const boost::system::error_code& e, std::size_t n) { outcome->set_value({e, n}); });
  });
  Outcome done = ready.get();
  ec = done.first;
  return done.second;
}

std::size_t receive(tcp::socket& socket, char* data, std::size_t size, boost::system::error_code& ec) {
  return onIoThread(socket, ec, [data, size](tcp::socket& s, auto handler) {
    s.async_receive(asio::buffer(data, size), std::move(handler));
  });
}

std::size_t send(tcp::socket& socket, const char* data, std::size_t size, boost::system::error_code& ec) {
  return onIoThread(socket, ec, [data, size](tcp::socket& s, auto handler) {
    s.async_send(asio::buffer(data, size), std::move(handler));
  });
}

// OpenSSL reads and writes through the socket object, not a descriptor of its
// own (a Windows SOCKET would not fit OpenSSL's int anyway).
tcp::socket& socketOf(BIO* bio) { return *static_cast<tcp::socket*>(BIO_get_data(bio)); }

int bioWrite(BIO* bio, const char* data, int size) {
  boost::system::error_code ec;
  const std::size_t n = send(socketOf(bio), data, static_cast<std::size_t>(size), ec);
  return ec ? -1 : static_cast<int>(n);
}

int bioRead(BIO* bio, char* data, int size) {
  boost::system::error_code ec;
  const std::size_t n = receive(socketOf(bio), data, static_cast<std::size_t>(size), ec);
  if (ec == asio::error::eof) return 0;
  return ec ? -1 : static_cast<int>(n);
}

long bioCtrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* socketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "test gateway socket");
    if (m == nullptr) die("cannot make a BIO method");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

SSL* newServerConnection(SSL_CTX* ctx, tcp::socket& socket) {
  SSL* ssl = SSL_new(ctx);
  BIO* bio = BIO_new(socketBioMethod());
  if (ssl == nullptr || bio == nullptr) die("cannot make a TLS connection");
  BIO_set_data(bio, &socket);
  SSL_set_bio(ssl, bio, bio);  // the SSL owns the BIO from here
  return ssl;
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
  listenOn(acceptor_, options_.address, options_.port);
  port_ = acceptor_.local_endpoint().port();
  acceptNext();
  io_thread_ = std::thread([this] { io_.run(); });
}

TlsGateway::~TlsGateway() {
  Stop();
  SSL_CTX_free(ctx_);
}

void TlsGateway::Stop() {
  if (stopping_.exchange(true)) return;
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    // Ends every pending read or write, and fails every later one at once.
    for (auto& socket : open_sockets_) socket->close(ignored);
  });
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return serving_ == 0; });
  }
  work_.reset();
  io_thread_.join();
}

void TlsGateway::acceptNext() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, Socket socket) {
    if (stopping_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or memory for a moment: try again shortly instead of spinning.
      retry_.expires_after(std::chrono::milliseconds(10));
      retry_.async_wait([this](const boost::system::error_code& waited) {
        if (!waited && !stopping_) acceptNext();
      });
      return;
    }
    accepted(std::move(socket));
    acceptNext();
  });
}

void TlsGateway::accepted(Socket socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  const tcp::endpoint peer = socket.remote_endpoint(ignored);
  open_sockets_.push_back(std::make_unique<Socket>(std::move(socket)));
  Socket& connection = *open_sockets_.back();
  std::lock_guard lock(mu_);
  const std::size_t index = sessions_.size();
  sessions_.emplace_back();
  sessions_.back().peer = peer.address().to_string();
  ++serving_;
  // Detached, so that a finished connection leaves no thread behind; Stop
  // waits for serving_ instead of joining.
  std::thread([this, &connection, index] { serve(connection, index); }).detach();
  changed_.notify_all();
}

void TlsGateway::serve(Socket& socket, std::size_t index) {
  if (options_.mode == GatewayMode::kSilent) {
    silent(socket, index);
  } else {
    SSL* ssl = newServerConnection(ctx_, socket);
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
  finish(socket, index);
}

// The socket is closed and dropped on the I/O thread; this thread touches
// nothing of the gateway once it has counted itself out.
void TlsGateway::finish(Socket& socket, std::size_t index) {
  asio::post(io_, [this, &socket, index] {
    boost::system::error_code ignored;
    socket.close(ignored);
    open_sockets_.erase(std::find_if(open_sockets_.begin(), open_sockets_.end(),
                                     [&](const std::unique_ptr<Socket>& open) { return open.get() == &socket; }));
    update(index, [](GatewaySession& s) { s.finished = true; });
  });
  std::lock_guard lock(mu_);
  --serving_;
  changed_.notify_all();
}

void TlsGateway::serveTls(SSL* ssl, std::size_t index) {
  const GatewayMode mode = options_.mode;
  if (mode == GatewayMode::kSendFirstThenClose) {
    if (!writeAll(ssl, options_.response)) return;
    SSL_shutdown(ssl);  // our close-notify; reading goes on
  }
  if (mode == GatewayMode::kFlood) {
    if (!flood(ssl, index)) return;
    SSL_shutdown(ssl);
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
    const bool echo = mode == GatewayMode::kEcho || mode == GatewayMode::kResetMidTransfer;
    if (echo && !writeAll(ssl, std::string(buffer, n))) return;
    if (mode == GatewayMode::kResetMidTransfer && total >= options_.reset_after) {
      reset(ssl);
      return;
    }
  }
  if (mode == GatewayMode::kRespondAfterCloseNotify) {
    std::string answer = options_.response.empty() ? "received " + std::to_string(total) + " bytes\n" : options_.response;
    if (!writeAll(ssl, answer)) return;
  }
  if (mode != GatewayMode::kSendFirstThenClose && mode != GatewayMode::kFlood) SSL_shutdown(ssl);
}

bool TlsGateway::flood(SSL* ssl, std::size_t index) {
  std::string chunk(65536, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + i % 26);
  for (std::size_t sent = 0; sent < options_.flood_bytes;) {
    const std::size_t n = std::min(chunk.size(), options_.flood_bytes - sent);
    if (!writeAll(ssl, chunk.substr(0, n))) return false;
    sent += n;
    update(index, [&](GatewaySession& s) { s.sent = sent; });
  }
  return true;
}

// A zero linger time makes the close send a reset. Posted before finish()
// posts its own close, so the reset is what the client gets.
void TlsGateway::reset(SSL* ssl) {
  tcp::socket& socket = socketOf(SSL_get_rbio(ssl));
  asio::post(io_, [&socket] {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  });
}

void TlsGateway::silent(Socket& socket, std::size_t index) {
  char buffer[4096];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = receive(socket, buffer, sizeof buffer, ec);
    if (ec) return;
    update(index, [&](GatewaySession& s) { s.received.append(buffer, n); });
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
