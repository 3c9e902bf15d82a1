#include "proxy/lookup_pool.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace brenvo::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A thread that found nothing to do for this long ends; the next lookup
// starts a new one.
constexpr std::chrono::seconds kIdleThreadLife{30};

struct Waiter {
  asio::any_io_executor executor;
  std::function<void(LookupAnswer)> done;
};

}  // namespace

const asio::execution_context::id LookupPool::id;

LookupAnswer SystemLookup(const std::string& host, const std::string& port) {
  // The synchronous call runs getaddrinfo right here and needs no running
  // context. Both live only for this call: kept per thread, they would be
  // destroyed when the thread ends, which at shutdown races the process's
  // own teardown (on Windows that crashed the .exe at exit).
  asio::io_context unused(1);
  tcp::resolver resolver(unused);
  LookupAnswer answer;
  tcp::resolver::results_type results = resolver.resolve(host, port, tcp::resolver::numeric_service, answer.error);
  for (const auto& entry : results) answer.endpoints.push_back(entry.endpoint());
  return answer;
}

// Shared with the lookup threads, which are detached: a lookup may outlive
// the context by the resolver's own time-outs.
struct LookupPool::State {
  using Key = std::pair<std::string, std::string>;  // host, port

  explicit State(LookupFunc lookup) : lookup(std::move(lookup)) {}

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      if (!wake.wait_for(lock, kIdleThreadLife, [this] { return stopped || !queue.empty(); })) break;
      if (stopped) break;
      Key key = std::move(queue.front());
      queue.pop_front();
      --idle;
      lock.unlock();
      LookupAnswer answer = lookup(key.first, key.second);
      lock.lock();
      deliver(key, answer);
      ++idle;
    }
    --idle;
    --threads;
  }

  // Called with `mu` held, so that shutdown cannot come between the check
  // and the post.
  void deliver(const Key& key, const LookupAnswer& answer) {
    auto found = inflight.find(key);
    if (found == inflight.end()) return;
    std::vector<Waiter> waiters = std::move(found->second);
    inflight.erase(found);
    if (stopped) return;
    for (Waiter& waiter : waiters) {
      asio::post(waiter.executor, [done = std::move(waiter.done), answer]() mutable { done(std::move(answer)); });
    }
  }

  const LookupFunc lookup;
  std::mutex mu;
  std::condition_variable wake;
  bool stopped = false;
  std::deque<Key> queue;
  std::map<Key, std::vector<Waiter>> inflight;
  std::size_t threads = 0;
  std::size_t idle = 0;
};

LookupPool::LookupPool(asio::execution_context& context, LookupFunc lookup)
    : service(context), state_(std::make_shared<State>(std::move(lookup))) {}

LookupPool::~LookupPool() { shutdown(); }

void LookupPool::Start(std::string host, std::string port, asio::any_io_executor executor,
                       std::function<void(LookupAnswer)> done) {
  std::lock_guard lock(state_->mu);
  if (state_->stopped) return;
  State::Key key{std::move(host), std::move(port)};
  auto [entry, fresh] = state_->inflight.try_emplace(key);
  entry->second.push_back(Waiter{std::move(executor), std::move(done)});
  if (!fresh) return;  // the lookup already running answers this caller too
  state_->queue.push_back(std::move(key));
  // An idle thread that has not yet taken an earlier lookup off the queue
  // is no help to this one.
  if (state_->queue.size() > state_->idle && state_->threads < kMaxLookupThreads) {
    ++state_->threads;
    ++state_->idle;
    std::thread([state = state_] { state->run(); }).detach();
  }
  state_->wake.notify_one();
}

void LookupPool::shutdown() {
  std::lock_guard lock(state_->mu);
  if (state_->stopped) return;
  state_->stopped = true;
  state_->queue.clear();
  state_->inflight.clear();  // the waiters' handlers die here, inside the context's shutdown
  state_->wake.notify_all();
}

}  // namespace brenvo::proxy
