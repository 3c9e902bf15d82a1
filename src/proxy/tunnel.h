#pragma once
// One target's connector: relays accepted local TCP connections to the
// gateway over verified TLS, each direction copied and half-closed on its own.
#include <openssl/ssl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "proxy/outbound_proxy.h"
#include "proxy/platform_roots.h"

namespace brenvo::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

/// Opens the raw TCP connection to `address` ("host:port", a host holding ":"
/// in brackets) on `executor`, giving up at `deadline`. The socket must be
/// created on `executor`. The tunnel also cancels the call at `deadline`.
using DialFunc = std::function<asio::awaitable<Result<tcp::socket>>(
    asio::any_io_executor executor, std::string address, std::chrono::steady_clock::time_point deadline)>;

/// Receives one whole diagnostic line (without a line feed). Called from many
/// connections at once: it must be thread-safe.
using ErrorfFunc = std::function<void(const std::string& line)>;

class AutomaticProxy;
class TlsStream;
struct ProxySettings;

/// Tunnel settings; a zero field takes its default in withDefaults().
struct Config {
  std::int64_t Port = 0;                          // 443
  std::chrono::nanoseconds DialTimeout{0};        // 10 s
  std::chrono::nanoseconds HandshakeTimeout{0};   // 15 s
  TrustStore RootCAs;                             // the platform's trust store
  DialFunc Dial;                                  // plain TCP dial (to the proxy, when there is one)
  std::shared_ptr<const ProxySettings> outbound;  // outbound proxy; null: every connection goes direct
  ErrorfFunc Errorf;                              // does nothing

  /// A copy with the defaults applied to zero fields only.
  Config withDefaults() const;
};

class Tunnel {
 public:
  Tunnel(std::string hostname, std::string label, Config config);
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  const std::string& Hostname() const { return hostname_; }
  const std::string& Label() const { return label_; }

  /// Takes ownership of one accepted local connection, relays it and returns
  /// when both directions have ended and both connections are closed. Every
  /// failure goes to Errorf as one line "<label>: <message>"; nothing is
  /// thrown, so the task may be spawned detached. When the gateway cannot be
  /// reached or its handshake fails, the local connection is reset, not
  /// closed cleanly, so that the tool reports an error.
  ///
  /// Run it on the local socket's executor, which must be served by one
  /// thread (the relay's reader and writer share one TLS object without a
  /// lock), and keep the tunnel alive for the whole task by capturing its
  /// shared_ptr in the spawned function object, which co_spawn keeps until
  /// the coroutine has finished:
  ///
  ///   co_spawn(socket.get_executor(),
  ///            [tunnel, s = std::move(socket)]() mutable { return tunnel->Handle(std::move(s)); },
  ///            detached);
  ///
  /// Passing `tunnel->Handle(std::move(socket))` directly would leave only a
  /// raw `this` in the coroutine, which the target may drop meanwhile.
  asio::awaitable<void> Handle(tcp::socket local) const;

 private:
  /// Connects to the gateway and completes the TLS handshake within the
  /// configured limits; the error is the whole diagnostic without the label.
  asio::awaitable<Result<std::unique_ptr<TlsStream>>> dial(asio::any_io_executor executor) const;
  /// The raw TCP connection that carries TLS to the gateway: direct, or
  /// through the proxy; the error is the whole diagnostic without the label.
  asio::awaitable<Result<tcp::socket>> connect(asio::any_io_executor executor,
                                               std::chrono::steady_clock::time_point deadline) const;
  /// The proxy automatic configuration names for this connection, asked
  /// within the dial limit; nothing: the fixed proxy, or direct.
  asio::awaitable<std::optional<OutboundProxy>> automaticProxy(
      asio::any_io_executor executor, std::chrono::steady_clock::time_point dial_deadline) const;
  /// Hands one whole line to Errorf; a failing Errorf is ignored.
  void writeLine(const std::string& line) const;
  void report(const std::string& message) const;
  /// Writes a line about automatic configuration, once per daemon.
  void say(const std::string& line) const;

  std::string hostname_;
  std::string label_;
  Config config_;
  std::shared_ptr<SSL_CTX> ctx_;          // shared by this tunnel's connections
  Error ctx_error_;                       // why ctx_ could not be made; every dial reports it
  const OutboundProxy* proxy_ = nullptr;  // in config_.outbound; null: direct
  AutomaticProxy* automatic_ = nullptr;   // in config_.outbound; null: none for this host
};

/// A new tunnel with `config.withDefaults()`.
std::shared_ptr<const Tunnel> NewTunnel(std::string hostname, std::string label, Config config);

}  // namespace brenvo::proxy
