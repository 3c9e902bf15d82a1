#include "proxy/automatic_proxy.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/text.h"
#include "proxy/blocking_pool.h"

namespace brenvo::proxy {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

// Configuration scripts are few and their answers are kept: a handful of
// threads serve every target.
constexpr std::size_t kConfigurationThreads = 4;
constexpr std::int64_t kPlainProxyPort = 80;

struct Waiter {
  std::uint64_t id;
  asio::any_io_executor executor;
  std::function<void(AutomaticAnswer)> done;
};

struct Kept {
  AutomaticAnswer answer;
  steady_clock::time_point expires;
};

// One connection's wait: the answer arrives on the connection's executor.
struct PendingAnswer {
  explicit PendingAnswer(const asio::any_io_executor& executor) : finished(executor) {}
  asio::steady_timer finished;
  bool done = false;
  AutomaticAnswer answer;
};

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "PROXY", "SOCKS5" and the like, as a script writes them, or "socks=" as
// WinHTTP rewrites them.
bool takePrefix(std::string_view& entry, std::string_view prefix) {
  if (entry.size() < prefix.size() || AsciiLower(entry.substr(0, prefix.size())) != prefix) return false;
  entry = trimmed(entry.substr(prefix.size()));
  return true;
}

// The scheme an entry's prefix names, taken off the entry: a SOCKS entry of
// any version is spoken as socks5, everything else as HTTP CONNECT.
std::string_view takeScheme(std::string_view& entry) {
  for (std::string_view socks : {"socks=", "socks5 ", "socks4 ", "socks "}) {
    if (takePrefix(entry, socks)) return "socks5://";
  }
  for (std::string_view http : {"proxy ", "https=", "http="}) {
    if (takePrefix(entry, http)) break;
  }
  return "http://";
}

}  // namespace

Result<std::optional<OutboundProxy>> ParseAutomaticAnswer(std::string_view answer) {
  const std::size_t end = answer.find(';');
  std::string_view entry = trimmed(answer.substr(0, end));
  if (entry.empty() || AsciiLower(entry) == "direct") return std::optional<OutboundProxy>();
  const std::string_view scheme = takeScheme(entry);
  if (entry.find("://") != std::string_view::npos) return Error("unsupported proxy entry");
  Result<OutboundProxy> proxy = ParseProxyUrl(std::string(scheme) + std::string(entry), kPlainProxyPort);
  if (!proxy) return proxy.error();
  return std::optional<OutboundProxy>(std::move(*proxy));
}

struct AutomaticProxy::State {
  State(FindProxyFunc find, steady_clock::duration keep) : find(std::move(find)), keep(keep) {}

  // Adds a waiter for `hostname`, starting the question when none runs.
  std::uint64_t wait(std::shared_ptr<State> self, const std::string& hostname, asio::any_io_executor executor,
                     std::function<void(AutomaticAnswer)> done) {
    std::lock_guard lock(mu);
    const std::uint64_t id = ++last_id;
    auto [entry, fresh] = inflight.try_emplace(hostname);
    entry->second.push_back(Waiter{id, std::move(executor), std::move(done)});
    if (fresh) pool.Run([self = std::move(self), hostname] { self->ask(hostname); });
    return id;
  }

  void ask(const std::string& hostname) {
    AutomaticAnswer answer = find("https://" + hostname + "/");
    // Answers are posted under the lock: a connection that stopped waiting
    // has left under the same lock, and its executor may be gone.
    std::lock_guard lock(mu);
    kept[hostname] = Kept{answer, steady_clock::now() + keep};
    auto found = inflight.find(hostname);
    if (found == inflight.end()) return;
    for (Waiter& waiter : found->second) {
      asio::post(waiter.executor, [done = std::move(waiter.done), answer]() mutable { done(std::move(answer)); });
    }
    inflight.erase(found);
  }

  void leave(const std::string& hostname, std::uint64_t id) {
    std::lock_guard lock(mu);
    auto found = inflight.find(hostname);
    if (found == inflight.end()) return;
    std::erase_if(found->second, [id](const Waiter& waiter) { return waiter.id == id; });
  }

  std::optional<AutomaticAnswer> keptFor(const std::string& hostname) {
    std::lock_guard lock(mu);
    auto found = kept.find(hostname);
    if (found == kept.end() || found->second.expires <= steady_clock::now()) return std::nullopt;
    return found->second.answer;
  }

  const FindProxyFunc find;
  const steady_clock::duration keep;
  std::mutex mu;
  std::map<std::string, Kept> kept;
  std::map<std::string, std::vector<Waiter>> inflight;
  std::set<std::string> said;
  std::uint64_t last_id = 0;
  BlockingPool pool{kConfigurationThreads};
};

AutomaticProxy::AutomaticProxy(FindProxyFunc find, steady_clock::duration keep)
    : state_(std::make_shared<State>(std::move(find), keep)) {}

AutomaticProxy::~AutomaticProxy() = default;

namespace {

// Leaves the waiters when the wait ends, and also when its frame is
// destroyed without resuming (its context shutting down).
struct Waiting {
  std::function<void()> leave;
  ~Waiting() { leave(); }
};

}  // namespace

asio::awaitable<AutomaticAnswer> AutomaticProxy::For(asio::any_io_executor executor, std::string hostname,
                                                     steady_clock::time_point deadline) {
  if (std::optional<AutomaticAnswer> kept = state_->keptFor(hostname)) co_return std::move(*kept);
  auto pending = std::make_shared<PendingAnswer>(executor);
  pending->finished.expires_at(deadline);
  const std::uint64_t id = state_->wait(state_, hostname, executor, [pending](AutomaticAnswer answer) {
    pending->done = true;
    pending->answer = std::move(answer);
    pending->finished.cancel();
  });
  Waiting waiting{[state = state_, hostname, id] { state->leave(hostname, id); }};
  co_await pending->finished.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!pending->done) co_return AutomaticAnswer{std::nullopt, "timed out"};
  co_return std::move(pending->answer);
}

bool AutomaticProxy::FirstTime(const std::string& line) {
  std::lock_guard lock(state_->mu);
  return state_->said.insert(line).second;
}

}  // namespace brenvo::proxy
