#include "proxy/deferred_verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "proxy/dial.h"
#include "proxy/hostname.h"
#include "proxy/tls_context.h"
#include "proxy/tls_stream.h"
#include "spawn_future.h"
#include "test_ca.h"
#include "tls_gateway.h"

namespace brenvo::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testsupport::SpawnFuture;

const std::string kHost = "abcdefghijklmnopqrstuvwx." + std::string(TCPSuffix);

const testsupport::TestCA& testCA() {
  static const testsupport::TestCA ca;
  return ca;
}

testsupport::GatewayOptions echoGateway() {
  testsupport::GatewayOptions options;
  options.mode = testsupport::GatewayMode::kEcho;
  options.names = {"*." + std::string(TCPSuffix)};
  return options;
}

// A judgement that blocks until the test opens the gate, as Windows' chain
// engine does while it fetches from an address that never answers.
struct Gate {
  std::mutex mu;
  std::condition_variable changed;
  bool open = false;
  int waiting = 0;

  void wait() {
    std::unique_lock lock(mu);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
  }
  bool waitForWaiting(int count, std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, limit, [&] { return waiting >= count; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    changed.notify_all();
  }
};

std::shared_ptr<SSL_CTX> contextJudgedBy(BlockingVerifyFunc verify) {
  Result<std::shared_ptr<SSL_CTX>> ctx = NewClientContext(testCA().TrustStore());
  EXPECT_TRUE(ctx) << ctx.error().message();
  EXPECT_FALSE(VerifyOffTheWorker(ctx->get(), std::move(verify)));
  return *ctx;
}

asio::awaitable<Result<std::unique_ptr<TlsStream>>> connectTls(std::uint16_t port, SSL_CTX* ctx) {
  auto executor = co_await asio::this_coro::executor;
  Result<tcp::socket> socket =
      co_await DialTcp(executor, "127.0.0.1:" + std::to_string(port), std::chrono::steady_clock::now() + 10s, 10s);
  if (!socket) co_return socket.error();
  co_return TlsStream::Client(std::move(*socket), ctx, kHost);
}

// Connects and completes the handshake; the error is the handshake's.
asio::awaitable<Result<std::unique_ptr<TlsStream>>> handshaken(std::uint16_t port, SSL_CTX* ctx) {
  Result<std::unique_ptr<TlsStream>> stream = co_await connectTls(port, ctx);
  if (!stream) co_return stream.error();
  if (Error failed = co_await (*stream)->Handshake()) co_return failed;
  co_return std::move(stream);
}

TEST(VerifyOffTheWorker, TheVerdictDecidesTheHandshakeInItsOwnWords) {
  testsupport::TlsGateway gateway(testCA(), echoGateway());
  auto accepting = contextJudgedBy([](const PeerChain& peer) -> std::optional<ChainRefusal> {
    EXPECT_EQ(peer.host, kHost);
    EXPECT_NE(peer.leaf, nullptr);
    EXPECT_GE(sk_X509_num(peer.sent.get()), 1);
    return std::nullopt;
  });
  auto refusing = contextJudgedBy([](const PeerChain&) -> std::optional<ChainRefusal> {
    return ChainRefusal{"the judge distrusts it", X509_V_ERR_CERT_REJECTED};
  });
  asio::io_context io(1);

  auto accepted = SpawnFuture(io, handshaken(gateway.Port(), accepting.get()));
  Result<std::unique_ptr<TlsStream>> good = testsupport::RunUntilReady(io, accepted);
  ASSERT_TRUE(good) << good.error().message();
  auto echoed = SpawnFuture(io, [](TlsStream& stream) -> asio::awaitable<std::string> {
    co_await stream.Write(std::span<const char>("judged", 6));
    char buffer[16];
    IoResult got = co_await stream.Read(std::span<char>(buffer, sizeof buffer));
    co_return std::string(buffer, got.bytes);
  }(**good));
  EXPECT_EQ(testsupport::RunUntilReady(io, echoed), "judged");

  auto refused = SpawnFuture(io, handshaken(gateway.Port(), refusing.get()));
  Result<std::unique_ptr<TlsStream>> bad = testsupport::RunUntilReady(io, refused);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "certificate verify failed: the judge distrusts it");
  ASSERT_TRUE(gateway.WaitUntil([](const auto& s) { return s.size() == 2 && s[1].finished; }, 20s));
  EXPECT_FALSE(gateway.Sessions()[1].handshake_ok);
}

// Ten handshakes wait for judgements that never end while another connection
// on the same thread keeps answering; the paused handshakes end when their
// limit cancels the wait, and the verdicts that come after that are dropped.
TEST(VerifyOffTheWorker, StalledJudgementsLeaveTheThreadToTheOtherConnections) {
  constexpr int kStalled = 10;
  constexpr int kRoundTrips = 50;
  testsupport::TlsGateway gateway(testCA(), echoGateway());
  auto gate = std::make_shared<Gate>();
  // The judgement outlives the test's streams: it holds the gate itself.
  auto stalling = contextJudgedBy([gate](const PeerChain&) -> std::optional<ChainRefusal> {
    gate->wait();
    return std::nullopt;
  });
  Result<std::shared_ptr<SSL_CTX>> plain = NewClientContext(testCA().TrustStore());
  ASSERT_TRUE(plain);
  asio::io_context io(1);

  auto other = SpawnFuture(io, handshaken(gateway.Port(), plain->get()));
  Result<std::unique_ptr<TlsStream>> echo = testsupport::RunUntilReady(io, other);
  ASSERT_TRUE(echo) << echo.error().message();

  std::vector<std::unique_ptr<TlsStream>> stalled;
  std::vector<std::future<Error>> handshakes;
  for (int i = 0; i < kStalled; ++i) {
    auto connected = SpawnFuture(io, connectTls(gateway.Port(), stalling.get()));
    Result<std::unique_ptr<TlsStream>> stream = testsupport::RunUntilReady(io, connected);
    ASSERT_TRUE(stream) << stream.error().message();
    handshakes.push_back(SpawnFuture(io, (*stream)->Handshake()));
    stalled.push_back(std::move(*stream));
  }
  std::thread worker([&io] {
    auto work = asio::make_work_guard(io);
    io.run();
  });
  ASSERT_TRUE(gate->waitForWaiting(kStalled, 20s)) << "the judgements did not start";

  std::vector<std::chrono::microseconds> trips;
  for (int i = 0; i < kRoundTrips; ++i) {
    const auto started = std::chrono::steady_clock::now();
    auto trip = asio::co_spawn(
        io,
        [&stream = **echo]() -> asio::awaitable<std::size_t> {
          co_await stream.Write(std::span<const char>("x", 1));
          char byte = 0;
          IoResult got = co_await stream.Read(std::span<char>(&byte, 1));
          co_return got.bytes;
        },
        asio::use_future);
    ASSERT_EQ(trip.wait_for(30s), std::future_status::ready) << "round trip " << i << " never came back";
    ASSERT_EQ(trip.get(), 1u);
    trips.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started));
  }
  std::sort(trips.begin(), trips.end());
  std::printf("round trips beside %d stalled judgements: median %lld us, worst %lld us\n", kStalled,
              static_cast<long long>(trips[trips.size() / 2].count()), static_cast<long long>(trips.back().count()));
  for (const auto& handshake : handshakes) {
    EXPECT_EQ(handshake.wait_for(0s), std::future_status::timeout) << "a stalled handshake ended by itself";
  }

  // The handshake limit: every wait of each stream is cancelled on its thread.
  for (auto& stream : stalled) asio::post(io, [s = stream.get()] { s->CancelWaits(); });
  for (auto& handshake : handshakes) {
    ASSERT_EQ(handshake.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(handshake.get());
  }
  // The streams go before their verdicts arrive.
  asio::post(io, [&stalled] { stalled.clear(); });
  asio::post(io, [&io] { io.stop(); });
  worker.join();
  gate->release();
  // The verdicts come after their handshakes and are dropped. Every call on
  // a verification thread holds the judgement, and with it the gate, until
  // it has let go of its chain: once only the test holds the gate, nothing
  // of the stalled connections is left.
  stalling.reset();
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (gate.use_count() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(gate.use_count(), 1) << "a verification thread still holds a stalled connection's chain";
}

}  // namespace
}  // namespace brenvo::proxy
