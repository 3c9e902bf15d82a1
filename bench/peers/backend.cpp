// backend: the plain TCP server behind the gateway. One thread, level-
// triggered epoll, so that it costs the two cores as little as possible.
// Echo by default, bulk sink or source on request (see wire.h).
//
//   backend --port P [--max-seconds S]
//
// Prints "ready" once listening; exits after S seconds (default 1800) even
// if nobody stops it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wire.h"

namespace {

using peers::kBulkHeader;
using peers::kPatternSize;

enum class Mode : unsigned char { kUnknown, kHeader, kEcho, kSink, kSource };

struct Conn {
  Mode mode = Mode::kUnknown;
  bool eof = false;    // the peer has finished sending
  bool bad = false;    // an upload did not match the pattern
  bool acked = false;  // the upload's answer byte went out
  std::size_t header_len = 0;
  unsigned char header[kBulkHeader] = {};
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  std::string pending;  // echo bytes the socket did not take yet
};

class Backend {
 public:
  explicit Backend(int listener) : listener_(listener) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    watch(listener_, EPOLLIN, EPOLL_CTL_ADD);
  }

  void Run(double max_seconds) {
    auto stop_at = std::chrono::steady_clock::now() + std::chrono::duration<double>(max_seconds);
    epoll_event events[256];
    while (std::chrono::steady_clock::now() < stop_at) {
      int n = epoll_wait(epoll_, events, 256, 1000);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == listener_) {
          acceptAll();
        } else {
          onEvent(fd, events[i].events);
        }
      }
    }
  }

 private:
  void watch(int fd, std::uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(epoll_, op, fd, &ev);
  }

  void acceptAll() {
    for (;;) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors: back off instead of spinning on a listener that
        // stays readable.
        if (errno == EMFILE || errno == ENFILE) usleep(1000);
        return;
      }
      peers::SetNoDelay(fd);
      if (static_cast<std::size_t>(fd) >= conns_.size()) conns_.resize(fd + 1024);
      conns_[fd] = Conn{};
      watch(fd, EPOLLIN, EPOLL_CTL_ADD);
    }
  }

  void drop(int fd) {
    conns_[fd] = Conn{};
    close(fd);  // also leaves the epoll set
  }

  void onEvent(int fd, std::uint32_t events) {
    if (events & EPOLLERR) return drop(fd);
    if (events & EPOLLOUT) {
      if (!onWritable(fd)) return;
    }
    if (events & (EPOLLIN | EPOLLHUP)) onReadable(fd);
  }

  // Reads a bounded number of times per wake-up so that one bulk stream
  // cannot starve the others.
  void onReadable(int fd) {
    Conn& c = conns_[fd];
    for (int round = 0; round < 8; ++round) {
      ssize_t r = read(fd, buf_, sizeof buf_);
      if (r == 0) {
        c.eof = true;
        if (c.mode == Mode::kEcho && !c.pending.empty()) return;  // closed once drained
        return drop(fd);
      }
      if (r < 0) {
        if (errno != EAGAIN && errno != EINTR) drop(fd);
        return;
      }
      if (!consume(fd, buf_, static_cast<std::size_t>(r))) return;
      if (c.mode == Mode::kEcho && !c.pending.empty()) return;
    }
  }

  // Returns false when the connection was dropped.
  bool consume(int fd, const unsigned char* data, std::size_t n) {
    Conn& c = conns_[fd];
    if (c.mode == Mode::kUnknown) c.mode = data[0] == peers::kBulkMagic ? Mode::kHeader : Mode::kEcho;
    if (c.mode == Mode::kHeader) {
      std::size_t take = std::min(n, kBulkHeader - c.header_len);
      std::memcpy(c.header + c.header_len, data, take);
      c.header_len += take;
      data += take;
      n -= take;
      if (c.header_len < kBulkHeader) return true;
      c.total = peers::DecodeBulkLength(c.header);
      if (c.header[1] == peers::kUpload) {
        c.mode = Mode::kSink;
      } else if (c.header[1] == peers::kDownload) {
        c.mode = Mode::kSource;
        watch(fd, EPOLLOUT, EPOLL_CTL_MOD);
        return true;
      } else {
        drop(fd);
        return false;
      }
    }
    if (c.mode == Mode::kEcho) return echo(fd, data, n);
    if (c.mode == Mode::kSink) sink(fd, data, n);
    return true;
  }

  bool echo(int fd, const unsigned char* data, std::size_t n) {
    Conn& c = conns_[fd];
    ssize_t w = write(fd, data, n);
    if (w < 0 && errno != EAGAIN) {
      drop(fd);
      return false;
    }
    std::size_t sent = w < 0 ? 0 : static_cast<std::size_t>(w);
    if (sent < n) {
      c.pending.assign(reinterpret_cast<const char*>(data) + sent, n - sent);
      watch(fd, EPOLLOUT, EPOLL_CTL_MOD);  // stop reading until the echo is out
    }
    return true;
  }

  void sink(int fd, const unsigned char* data, std::size_t n) {
    Conn& c = conns_[fd];
    while (n > 0 && c.done < c.total) {
      std::size_t chunk = std::min<std::uint64_t>({n, kPatternSize, c.total - c.done});
      if (!pattern_.Matches(c.done, data, chunk)) c.bad = true;
      c.done += chunk;
      data += chunk;
      n -= chunk;
    }
    if (n > 0) c.bad = true;  // more than announced
    if (c.done == c.total && !c.acked) {
      char answer = c.bad ? peers::kBulkBad : peers::kBulkOk;
      c.acked = write(fd, &answer, 1) == 1;
    }
  }

  // Returns false when the connection was dropped.
  bool onWritable(int fd) {
    Conn& c = conns_[fd];
    if (c.mode == Mode::kSource) {
      for (int round = 0; round < 8 && c.done < c.total; ++round) {
        std::size_t chunk = std::min<std::uint64_t>(kPatternSize, c.total - c.done);
        ssize_t w = write(fd, pattern_.At(c.done), chunk);
        if (w < 0) {
          if (errno == EAGAIN || errno == EINTR) return true;
          drop(fd);
          return false;
        }
        c.done += static_cast<std::uint64_t>(w);
      }
      if (c.done == c.total) {
        shutdown(fd, SHUT_WR);
        watch(fd, EPOLLIN, EPOLL_CTL_MOD);  // wait for the client to finish
      }
      return true;
    }
    ssize_t w = write(fd, c.pending.data(), c.pending.size());
    if (w < 0) {
      if (errno == EAGAIN || errno == EINTR) return true;
      drop(fd);
      return false;
    }
    c.pending.erase(0, static_cast<std::size_t>(w));
    if (!c.pending.empty()) return true;
    if (c.eof) {
      drop(fd);
      return false;
    }
    watch(fd, EPOLLIN, EPOLL_CTL_MOD);
    return true;
  }

  int listener_;
  int epoll_;
  std::vector<Conn> conns_;
  peers::Pattern pattern_;
  unsigned char buf_[256 * 1024];
};

int listenOn(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 65535) != 0) {
    std::fprintf(stderr, "backend: listen on port %d: %s\n", port, std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  double max_seconds = 1800;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (flag == "--max-seconds") {
      max_seconds = std::atof(argv[i + 1]);
    } else {
      std::fprintf(stderr, "backend: unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  if (port <= 0) {
    std::fprintf(stderr, "usage: backend --port P [--max-seconds S]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  peers::RaiseFdLimit();
  static Backend backend(listenOn(port));  // static: its read buffer is large
  std::printf("ready\n");
  std::fflush(stdout);
  backend.Run(max_seconds);
  return 0;
}
