/*
 * Drives a fixed set of connection slots through connect, optional TLS handshake, send and echo
 * check, all on one level-triggered epoll. Starting a slot registers its socket under the slot's
 * index; polling maps each event back to that slot and runs its state machine until it would
 * block. A slot is always reset before the caller hears of its outcome, so a callback may start a
 * new connection in it at once. There is no locking, so one thread must do all the calls.
 */
#include "dialer.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace peers {

Dialer::Dialer(Target target, SSL_CTX* ctx, std::size_t slots, std::size_t payload, Clock::duration stall)
    : target_(std::move(target)),
      ctx_(ctx),
      epoll_(epoll_create1(EPOLL_CLOEXEC)),
      slots_(slots),
      received_(payload, '\0'),
      stall_(stall),
      next_stall_check_(Clock::now()) {
  // Never 0x01 first: that byte asks the backend for bulk transfer.
  for (std::size_t i = 0; i < payload; ++i) payload_.push_back(static_cast<char>('a' + i % 26));
}

Dialer::~Dialer() {
  Abandon();
  close(epoll_);
}

bool Dialer::Start(std::size_t i) {
  Slot& s = slots_[i];
  s = Slot{};
  s.began = Clock::now();
  // On failure the slot stays idle and in_flight_ is unchanged, so the slot can be started again.
  s.fd = StartConnect(target_);
  if (s.fd < 0) return false;
  s.step = Step::kConnect;
  ++in_flight_;
  epoll_event ev{};
  ev.events = EPOLLOUT;
  ev.data.u64 = i;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd, &ev);
  return true;
}

void Dialer::Poll(std::chrono::milliseconds wait, const Proven& proven, const Failed& failed) {
  epoll_event events[512];
  int n = epoll_wait(epoll_, events, 512, static_cast<int>(wait.count()));
  for (int k = 0; k < n; ++k) advance(static_cast<std::size_t>(events[k].data.u64), proven, failed);
  // Expiry waits until the whole batch is handled; otherwise a restarted slot could receive an
  // event meant for its former socket.
  expireStalled(failed);
}

void Dialer::Abandon() {
  for (Slot& s : slots_) {
    if (s.step != Step::kIdle) release(s);
  }
}

void Dialer::await(Slot& s, bool write) {
  epoll_event ev{};
  ev.events = write ? EPOLLOUT : EPOLLIN;
  // The index is the slot's distance from the start of the vector, which works because slots_ is
  // never resized.
  ev.data.u64 = static_cast<std::uint64_t>(&s - slots_.data());
  epoll_ctl(epoll_, EPOLL_CTL_MOD, s.fd, &ev);
}

void Dialer::release(Slot& s) {
  if (s.ssl != nullptr) SSL_free(s.ssl);
  // SSL_free leaves a descriptor given through SSL_set_fd open, so it is closed here, which also
  // takes it out of the epoll set.
  close(s.fd);
  s = Slot{};
  --in_flight_;
}

void Dialer::expireStalled(const Failed& failed) {
  auto now = Clock::now();
  if (now < next_stall_check_) return;
  // Scans all slots at most once per 100 ms, so polling stays cheap with many slots.
  next_stall_check_ = now + std::chrono::milliseconds(100);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    // `began` is not renewed on progress, so the limit covers the whole attempt, from connect to
    // echo.
    if (s.step != Step::kIdle && now - s.began > stall_) {
      release(s);
      failed(i);
    }
  }
}

// Runs one connection as far as it goes without blocking.
void Dialer::advance(std::size_t i, const Proven& proven, const Failed& failed) {
  Slot& s = slots_[i];
  auto fail = [&] {
    release(s);
    failed(i);
  };
  // A `break` leaves only the switch, so the loop goes straight on with the next step; every wait
  // or outcome returns.
  for (;;) {
    switch (s.step) {
      case Step::kIdle:
        return;
      case Step::kConnect: {
        int err = 0;
        socklen_t len = sizeof err;
        // Writability only says that connect() has ended; SO_ERROR tells whether it succeeded.
        if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return fail();
        if (target_.tls_host.empty()) {
          s.step = Step::kSend;
        } else {
          s.ssl = NewClientSsl(ctx_, s.fd, target_.tls_host);
          s.step = Step::kHandshake;
        }
        break;
      }
      case Step::kHandshake: {
        int r = SSL_connect(s.ssl);
        if (r == 1) {
          s.step = Step::kSend;
          break;
        }
        int e = SSL_get_error(s.ssl, r);
        // TLS may need to read in order to write and the reverse, so the wait follows what OpenSSL
        // asks for, not the current step.
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return await(s, e == SSL_ERROR_WANT_WRITE);
        return fail();
      }
      case Step::kSend: {
        std::size_t n = 0;
        Io io = WriteSome(s.fd, s.ssl, payload_.data() + s.offset, payload_.size() - s.offset, &n);
        if (io == Io::kWantRead || io == Io::kWantWrite) return await(s, io == Io::kWantWrite);
        if (io != Io::kDone) return fail();
        s.offset += n;
        if (s.offset == payload_.size()) {
          s.step = Step::kReceive;
          s.offset = 0;
          await(s, false);
          return;  // the echo cannot be there yet
        }
        break;
      }
      case Step::kReceive: {
        std::size_t n = 0;
        // Each piece lands at the start of received_ and is compared at its offset in the payload.
        // If 40 of 64 bytes come first, the next read asks for at most 24 and compares from byte
        // 40.
        Io io = ReadSome(s.fd, s.ssl, received_.data(), payload_.size() - s.offset, &n);
        if (io == Io::kWantRead || io == Io::kWantWrite) return await(s, io == Io::kWantWrite);
        if (io != Io::kDone) return fail();
        if (std::memcmp(received_.data(), payload_.data() + s.offset, n) != 0) return fail();
        s.offset += n;
        if (s.offset < payload_.size()) break;
        // The descriptor stays open with its new owner, so it has to leave the epoll set
        // explicitly, or its events would reach whatever uses slot i next.
        epoll_ctl(epoll_, EPOLL_CTL_DEL, s.fd, nullptr);
        int fd = s.fd;
        SSL* ssl = s.ssl;
        auto took = Clock::now() - s.began;
        // Cleared before the callback, which may refill this very slot; hence the local copies of
        // fd and ssl.
        s = Slot{};
        --in_flight_;
        proven(i, fd, ssl, took);
        return;
      }
    }
  }
}

}  // namespace peers
