// Many connections at once on one epoll: each connects, finishes the TLS
// handshake when there is one, sends one small payload and waits for its
// echo. What happens to a proven connection is up to the caller.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "client.h"

namespace peers {

using Clock = std::chrono::steady_clock;

class Dialer {
 public:
  /// `proven` gets the connection (fd, ssl; ssl null on plain TCP) and the
  /// time since its connect() began, and owns the connection from then on.
  /// `failed` is told when a connection fails or exceeds `stall` before its
  /// echo; the dialer has closed it already.
  using Proven = std::function<void(std::size_t slot, int fd, SSL* ssl, Clock::duration took)>;
  using Failed = std::function<void(std::size_t slot)>;

  Dialer(Target target, SSL_CTX* ctx, std::size_t slots, std::size_t payload, Clock::duration stall);
  ~Dialer();
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  /// Begins a connection in `slot`, which must be idle. False when the
  /// socket could not even be created (reported through `failed` as well).
  bool Start(std::size_t slot);

  /// Waits up to `wait` for progress and drives every ready connection.
  void Poll(std::chrono::milliseconds wait, const Proven& proven, const Failed& failed);

  /// Connections begun and not yet proven or failed.
  std::size_t InFlight() const { return in_flight_; }

  /// Closes every connection still in flight, without reporting it.
  void Abandon();

 private:
  enum class Step { kIdle, kConnect, kHandshake, kSend, kReceive };
  struct Slot {
    Step step = Step::kIdle;
    int fd = -1;
    SSL* ssl = nullptr;
    std::size_t offset = 0;
    Clock::time_point began;
  };

  void advance(std::size_t i, const Proven& proven, const Failed& failed);
  void await(Slot& s, bool write);
  void release(Slot& s);
  void expireStalled(const Failed& failed);

  Target target_;
  SSL_CTX* ctx_;
  int epoll_;
  std::vector<Slot> slots_;
  std::string payload_;
  std::string received_;
  Clock::duration stall_;
  Clock::time_point next_stall_check_;
  std::size_t in_flight_ = 0;
};

}  // namespace peers
