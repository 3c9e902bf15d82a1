#pragma once
// An in-process TLS server standing in for the platform's gateway. It is
// written with blocking OpenSSL calls on threads of its own, independent of
// the product's TLS code, so that it checks that code instead of mirroring it.
#include <openssl/ssl.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_ca.h"

namespace brenvo::testsupport {

/// What the gateway does with each connection.
enum class GatewayMode {
  /// Echoes every byte; answers the client's close-notify with its own and closes.
  kEcho,
  /// Reads until the client's close-notify, then sends `response` (or, when
  /// that is empty, the summary "received <n> bytes\n"), a close-notify, and closes.
  kRespondAfterCloseNotify,
  /// Sends `response` and a close-notify right after the handshake, then keeps
  /// reading (and recording) until the client's close-notify or end of stream.
  kSendFirstThenClose,
  /// Accepts TCP and never answers the handshake; reads and drops bytes until
  /// the client goes away.
  kSilent,
  /// Echoes like kEcho until `reset_after` bytes have arrived, then resets
  /// the TCP connection: no close-notify, and nothing more is sent.
  kResetMidTransfer,
  /// Sends `flood_bytes` bytes of a repeating pattern right after the
  /// handshake, without reading meanwhile, then a close-notify; then reads
  /// until the client's close-notify or end of stream.
  kFlood,
};

/// Settings of a gateway.
struct GatewayOptions {
  GatewayMode mode = GatewayMode::kEcho;
  /// Names of the certificate the gateway presents (issued by the test CA).
  /// A name that does not cover the client's server name gives a
  /// wrong-name gateway.
  std::vector<std::string> names = {"*.tcp.brenvo.io"};
  /// The bytes sent by kRespondAfterCloseNotify and kSendFirstThenClose.
  std::string response;
  /// When kResetMidTransfer resets the connection.
  std::size_t reset_after = 0;
  /// How much kFlood sends.
  std::size_t flood_bytes = 0;
  /// Listen address and port; port 0 lets the system choose.
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
};

/// What the gateway observed on one accepted connection.
struct GatewaySession {
  std::string peer;             // the client's address ("127.0.0.1")
  std::string sni;              // the server name the client sent, empty if none
  bool handshake_ok = false;    // the TLS handshake completed
  std::string handshake_error;  // OpenSSL's reason when it did not
  std::string received;         // every application byte received, in order
  bool close_notify = false;    // the client's close-notify arrived (after `received`)
  std::size_t sent = 0;         // application bytes kFlood has sent so far
  bool finished = false;        // the gateway is done with the connection
};

/// A TLS gateway listening on its own threads until destroyed.
class TlsGateway {
 public:
  /// Listens at once with a certificate for `options.names` issued by `ca`.
  /// Aborts when it cannot listen (a broken fixture, not a test outcome).
  TlsGateway(const TestCA& ca, GatewayOptions options);
  /// The same with a ready certificate and key.
  TlsGateway(const CertifiedKey& certificate, GatewayOptions options);
  ~TlsGateway();
  TlsGateway(const TlsGateway&) = delete;
  TlsGateway& operator=(const TlsGateway&) = delete;

  /// The bound port.
  std::uint16_t Port() const { return port_; }

  /// A snapshot of every connection accepted so far, in accept order.
  std::vector<GatewaySession> Sessions() const;

  /// Connections accepted so far.
  std::size_t Accepted() const;

  /// Completed TLS handshakes so far.
  std::size_t Handshakes() const;

  /// Waits until `done` holds for the sessions or `timeout` passes; returns
  /// whether it held.
  bool WaitUntil(const std::function<bool(const std::vector<GatewaySession>&)>& done,
                 std::chrono::milliseconds timeout) const;

  /// Stops listening, breaks every open connection and waits for all of its
  /// threads to end. Called by the destructor; safe to call twice.
  void Stop();

 private:
  using Socket = boost::asio::ip::tcp::socket;

  void acceptNext();
  void accepted(Socket socket);
  void serve(Socket& socket, std::size_t index);
  void serveTls(SSL* ssl, std::size_t index);
  bool flood(SSL* ssl, std::size_t index);
  void reset(SSL* ssl);
  void silent(Socket& socket, std::size_t index);
  void finish(Socket& socket, std::size_t index);
  void update(std::size_t index, const std::function<void(GatewaySession&)>& change);

  GatewayOptions options_;
  SSL_CTX* ctx_ = nullptr;
  // Every use of a socket, the listener's and the connections', runs on this
  // context's thread, so that Stop can close them all there: closing ends a
  // pending operation on every platform, where a shutdown from another
  // thread does not wake a blocked receive on Windows. Connection threads make
  // blocking OpenSSL calls whose reads and writes wait for this thread.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  boost::asio::steady_timer retry_{io_};
  std::vector<std::unique_ptr<Socket>> open_sockets_;  // on io_'s thread only
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread io_thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<GatewaySession> sessions_;
  std::size_t serving_ = 0;  // connection threads still running
};

}  // namespace brenvo::testsupport
