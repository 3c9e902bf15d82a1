#include "proxy/tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "proxy/automatic_proxy.h"
#include "proxy/deadline.h"
#include "proxy/dial.h"
#include "proxy/keep_alive.h"
#include "proxy/local_connection.h"
#include "proxy/proxy_dial.h"
#include "proxy/proxy_settings.h"
#include "proxy/relay.h"
#include "proxy/tls_context.h"
#include "proxy/tls_stream.h"

namespace brenvo::proxy {

using std::chrono::steady_clock;

namespace {

constexpr std::int64_t kDefaultPort = 443;
constexpr std::chrono::seconds kDefaultDialTimeout{10};
constexpr std::chrono::seconds kDefaultHandshakeTimeout{15};

// Interactive challenge traffic is small exchanges: Nagle plus delayed ACKs
// would add tens of milliseconds to each. Failures only cost latency.
void disableNagle(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

// There is no idle limit of our own: early probes keep a NAT's or a
// firewall's memory of the flow fresh, and let the system notice a gateway
// path that died silently. Failures only cost that.
void enableKeepAlive(tcp::socket& socket) {
  static_cast<void>(EnableKeepAlive(socket, kKeepAliveIdle, kKeepAliveInterval));
}

// A tunnel that could not be set up ends the tool's connection with a reset:
// a clean end of stream would tell nc or pwntools that the challenge simply
// hung up, and the reason is only in the daemon's log.
void resetLocal(tcp::socket& local) {
  boost::system::error_code ignored;
  local.set_option(asio::socket_base::linger(true, 0), ignored);
  local.close(ignored);
}

}  // namespace

Config Config::withDefaults() const {
  Config config = *this;
  if (config.Port == 0) config.Port = kDefaultPort;
  if (config.DialTimeout.count() == 0) config.DialTimeout = kDefaultDialTimeout;
  if (config.HandshakeTimeout.count() == 0) config.HandshakeTimeout = kDefaultHandshakeTimeout;
  if (!config.Dial) {
    config.Dial = [timeout = config.DialTimeout](asio::any_io_executor executor, std::string address,
                                                 steady_clock::time_point deadline) {
      return DialTcp(std::move(executor), std::move(address), deadline, timeout);
    };
  }
  if (!config.Errorf) config.Errorf = [](const std::string&) {};
  return config;
}

Tunnel::Tunnel(std::string hostname, std::string label, Config config)
    : hostname_(std::move(hostname)), label_(std::move(label)), config_(config.withDefaults()) {
  // NO_PROXY is decided once per target: its hostname never changes.
  if (config_.outbound) {
    proxy_ = config_.outbound->For(hostname_);
    automatic_ = config_.outbound->AutomaticFor(hostname_);
  }
  Result<std::shared_ptr<SSL_CTX>> ctx = NewClientContext(config_.RootCAs);
  if (ctx) {
    ctx_ = std::move(*ctx);
  } else {
    ctx_error_ = ctx.error();
  }
}

std::shared_ptr<const Tunnel> NewTunnel(std::string hostname, std::string label, Config config) {
  return std::make_shared<const Tunnel>(std::move(hostname), std::move(label), std::move(config));
}

void Tunnel::writeLine(const std::string& line) const {
  try {
    config_.Errorf(line);
  } catch (...) {
    // A failing log must not take the connection's task down with it.
  }
}

void Tunnel::report(const std::string& message) const { writeLine(label_ + ": " + message); }

asio::awaitable<Result<std::unique_ptr<TlsStream>>> Tunnel::dial(asio::any_io_executor executor) const {
  const std::string address = JoinHostPort(hostname_, config_.Port);
  const auto started = steady_clock::now();
  const auto context_deadline = AddSaturating(AddSaturating(started, config_.DialTimeout), config_.HandshakeTimeout);

  Result<tcp::socket> raw = co_await connect(executor, context_deadline);
  if (!raw) co_return raw.error();
  disableNagle(*raw);
  enableKeepAlive(*raw);

  const std::string handshake_failed = "TLS handshake with " + address + " failed";
  if (!ctx_) co_return Wrap(handshake_failed, ctx_error_);
  Result<std::unique_ptr<TlsStream>> tls = TlsStream::Client(std::move(*raw), ctx_.get(), hostname_);
  if (!tls) co_return Wrap(handshake_failed, tls.error());

  // The handshake limit is a timer that, when it fires first, cancels the
  // stream's waits (the socket's, and a verdict's on the chain), so that the
  // handshake ends at once. A timer with a plain handler costs each new
  // connection far less than racing two tasks. The handler touches the
  // stream only while the handshake runs: `over` is set before this frame
  // lets go of the stream.
  const auto handshake_deadline = std::min(AddSaturating(steady_clock::now(), config_.HandshakeTimeout), context_deadline);
  struct Limit {
    bool expired = false;
    bool over = false;
  };
  auto limit = std::make_shared<Limit>();
  asio::steady_timer handshake_timer(executor, handshake_deadline);
  handshake_timer.async_wait([limit, stream = tls->get()](const boost::system::error_code& ec) {
    if (ec || limit->over) return;
    limit->expired = true;
    stream->CancelWaits();
  });
  Error failure = co_await (*tls)->Handshake();
  limit->over = true;
  handshake_timer.cancel();
  if (limit->expired) failure = Error("timed out");
  if (failure) {
    (*tls)->Abort();  // no alert: the gateway gets nothing more from us
    co_return Wrap(handshake_failed, failure);
  }
  co_return std::move(tls);
}

void Tunnel::say(const std::string& line) const {
  if (automatic_->FirstTime(line)) writeLine(line);
}

asio::awaitable<std::optional<OutboundProxy>> Tunnel::automaticProxy(asio::any_io_executor executor,
                                                                     steady_clock::time_point dial_deadline) const {
  // Half the dial limit at most: a direct connection still has the other
  // half when the configuration does not answer.
  const auto limit = std::min(dial_deadline, AddSaturating(steady_clock::now(), config_.DialTimeout / 2));
  AutomaticAnswer answer = co_await automatic_->For(executor, hostname_, limit);
  if (answer.proxy) {
    say("connecting through proxy " + answer.proxy->Display() + " (automatic configuration)");
    co_return std::move(answer.proxy);
  }
  if (!answer.failure.empty()) {
    say("automatic proxy configuration failed: " + answer.failure + "; " +
        (proxy_ ? "connecting through proxy " + proxy_->Display() : std::string("connecting directly")));
  }
  co_return std::nullopt;
}

asio::awaitable<Result<tcp::socket>> Tunnel::connect(asio::any_io_executor executor,
                                                     steady_clock::time_point deadline) const {
  using asio::experimental::awaitable_operators::operator||;
  const std::string address = JoinHostPort(hostname_, config_.Port);
  // The dial limit covers automatic proxy configuration, the connection to
  // the proxy and its answer; the TLS handshake inside has its own limit.
  const auto dial_deadline = std::min(AddSaturating(steady_clock::now(), config_.DialTimeout), deadline);
  const OutboundProxy* proxy = proxy_;
  std::optional<OutboundProxy> automatic;
  if (automatic_) {
    automatic = co_await automaticProxy(executor, dial_deadline);
    if (automatic) proxy = &*automatic;
    // What the configuration took comes off the direct dial's limit too.
    deadline = dial_deadline;
  }
  if (proxy) {
    Result<tcp::socket> raw =
        co_await DialThroughProxy(executor, *proxy, hostname_, config_.Port, dial_deadline, config_.Dial);
    if (!raw) {
      co_return Wrap("cannot reach the gateway at " + address + " through proxy " + proxy->Display(), raw.error());
    }
    co_return raw;
  }
  asio::steady_timer timer(executor, deadline);
  auto dialled =
      co_await (config_.Dial(executor, address, deadline) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (dialled.index() == 1) co_return Wrap("cannot reach the gateway at " + address, Error("connection timed out"));
  Result<tcp::socket> raw = std::move(std::get<0>(dialled));
  if (!raw) co_return Wrap("cannot reach the gateway at " + address, raw.error());
  co_return raw;
}

asio::awaitable<void> Tunnel::Handle(tcp::socket local) const {
  // One frame for the whole connection: thousands of idle tunnels each keep
  // every frame they wait in.
  try {
    Result<std::unique_ptr<TlsStream>> tls = co_await dial(local.get_executor());
    if (!tls) {
      report(tls.error().message());
      resetLocal(local);
      co_return;
    }
    disableNagle(local);
    LocalConnection local_side(local);
    co_await Relay(local_side, **tls);
    // The gateway connection goes first: its close may still owe a close-notify.
    (*tls)->Close();
  } catch (const std::exception& e) {
    report(std::string("internal error: ") + e.what());
  } catch (...) {
    report("internal error");
  }
  boost::system::error_code ignored;
  local.close(ignored);
}

}  // namespace brenvo::proxy
