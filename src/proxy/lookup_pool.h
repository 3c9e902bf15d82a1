#pragma once
// Name lookups on threads of their own. The system's resolver blocks and
// cannot be interrupted: a lookup stuck on a DNS server that never answers
// would otherwise hold up every lookup queued behind it, for every target.
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brenvo::proxy {

/// What one lookup found: the addresses in the system's order of preference,
/// or why there are none.
struct LookupAnswer {
  boost::system::error_code error;
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
};

/// The lookup itself, run on a lookup thread: the system's resolver unless a
/// test gives another.
using LookupFunc = std::function<LookupAnswer(const std::string& host, const std::string& port)>;

/// The system's resolver (hosts file, DNS, whatever the platform is set up to
/// ask), for a numeric port.
LookupAnswer SystemLookup(const std::string& host, const std::string& port);

/// A service of one execution context: up to `kMaxLookupThreads` lookups run
/// at once, each on a thread of its own, started when needed and ended when
/// idle. Lookups of the same host and port that overlap share one system
/// lookup, so one name that never resolves holds at most one thread however
/// many connections wait for it. Answers are posted to the caller's executor;
/// once the context shuts down, none is posted any more and the threads end
/// as soon as their lookup returns.
class LookupPool : public boost::asio::execution_context::service {
 public:
  using key_type = LookupPool;
  static const boost::asio::execution_context::id id;
  static constexpr std::size_t kMaxLookupThreads = 8;

  explicit LookupPool(boost::asio::execution_context& context, LookupFunc lookup = SystemLookup);
  ~LookupPool() override;

  /// Looks up `host`:`port` and calls `done` with the answer on `executor`,
  /// which must belong to this service's context. `done` is never called
  /// after the context has shut down.
  void Start(std::string host, std::string port, boost::asio::any_io_executor executor,
             std::function<void(LookupAnswer)> done);

 private:
  void shutdown() override;

  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace brenvo::proxy
