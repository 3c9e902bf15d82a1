// loadgen: the client side of the peer benchmark. Plain TCP to a tunnel's
// local port, or, with --tls HOST, TLS straight to the gateway (the limit a
// tunnel can approach). Every command prints one JSON object on stdout.
//
//   loadgen bulk --port P --dir up|down --mib N       one connection, one way
//   loadgen rate --port P --conc C --seconds S [--warmup W] [--threads T]
//                connect, echo 64 bytes, close; C in flight; counted after W s
//   loadgen lat  --port P --count N                    ping-pong of 64 bytes
//   loadgen hold --port P --count N [--inflight K]     open N proven connections,
//                print, keep them until stdin closes, close them, print again
//
// Common: [--addr A] [--tls HOST] [--timeout S] (limit for any one wait).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "dialer.h"
#include "wire.h"

namespace {

using peers::Clock;
using peers::Target;

constexpr std::size_t kPayload = 64;

struct Options {
  std::map<std::string, std::string> values;
  std::string Get(const std::string& key, const std::string& fallback) const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
  }
  double Number(const std::string& key, double fallback) const {
    auto it = values.find(key);
    return it == values.end() ? fallback : std::atof(it->second.c_str());
  }
};

Clock::duration asDuration(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double cpuMillis() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto ms = [](timeval tv) { return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// Value at quantile q of sorted samples, nearest rank.
double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(rank, sorted.size() - 1)];
}

int fail(const char* what) {
  std::printf("{\"ok\": false, \"error\": \"%s\"}\n", what);
  return 1;
}

// A blocking connection, with the TLS handshake done when there is one.
struct Blocking {
  int fd = -1;
  SSL* ssl = nullptr;
  ~Blocking() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) close(fd);
  }
};

bool openBlocking(const Target& target, SSL_CTX* ctx, double timeout, Blocking* c) {
  c->fd = peers::ConnectBlocking(target, timeout);
  if (c->fd < 0) return false;
  if (target.tls_host.empty()) return true;
  c->ssl = peers::NewClientSsl(ctx, c->fd, target.tls_host);
  return SSL_connect(c->ssl) == 1;
}

// Upload: header, N pattern bytes, then the sink's verdict. Download:
// header, then N pattern bytes checked as they come.
int bulk(const Target& target, SSL_CTX* ctx, const Options& o) {
  const std::string dir = o.Get("dir", "up");
  const auto bytes = static_cast<std::uint64_t>(o.Number("mib", 64) * 1024 * 1024);
  const double timeout = o.Number("timeout", 30);
  static peers::Pattern pattern;
  Blocking c;
  if (!openBlocking(target, ctx, timeout, &c)) return fail("connect");
  unsigned char header[peers::kBulkHeader];
  peers::EncodeBulkHeader(dir == "up" ? peers::kUpload : peers::kDownload, bytes, header);
  auto start = Clock::now();
  if (!peers::WriteAll(c.fd, c.ssl, header, sizeof header)) return fail("write header");
  if (dir == "up") {
    for (std::uint64_t done = 0; done < bytes;) {
      std::size_t chunk = std::min<std::uint64_t>(peers::kPatternSize, bytes - done);
      if (!peers::WriteAll(c.fd, c.ssl, pattern.At(done), chunk)) return fail("write");
      done += chunk;
    }
    char verdict = 0;
    if (!peers::ReadFull(c.fd, c.ssl, &verdict, 1)) return fail("no verdict");
    if (verdict != peers::kBulkOk) return fail("sink saw corrupt data");
  } else {
    static unsigned char buf[peers::kPatternSize];
    for (std::uint64_t done = 0; done < bytes;) {
      std::size_t n = 0;
      std::size_t want = std::min<std::uint64_t>(sizeof buf, bytes - done);
      if (peers::ReadSome(c.fd, c.ssl, buf, want, &n) != peers::Io::kDone) return fail("read");
      if (!pattern.Matches(done, buf, n)) return fail("corrupt data");
      done += n;
    }
  }
  double secs = secondsSince(start);
  std::printf("{\"ok\": true, \"dir\": \"%s\", \"bytes\": %llu, \"secs\": %.6f, \"mb_per_s\": %.2f}\n", dir.c_str(),
              static_cast<unsigned long long>(bytes), secs, static_cast<double>(bytes) / 1e6 / secs);
  return 0;
}

// One in flight: the round trip of a small payload on a warm connection.
int latency(const Target& target, SSL_CTX* ctx, const Options& o) {
  const auto count = static_cast<std::size_t>(o.Number("count", 10000));
  const auto warmup = static_cast<std::size_t>(o.Number("warmup", 200));
  const double timeout = o.Number("timeout", 30);
  Blocking c;
  if (!openBlocking(target, ctx, timeout, &c)) return fail("connect");
  std::string out(kPayload, 'x');
  std::string in(kPayload, '\0');
  std::vector<double> us;
  us.reserve(count);
  auto deadline = Clock::now() + asDuration(timeout);
  for (std::size_t i = 0; i < warmup + count && Clock::now() < deadline; ++i) {
    out[1] = static_cast<char>('a' + i % 26);
    auto t0 = Clock::now();
    if (!peers::WriteAll(c.fd, c.ssl, out.data(), out.size())) return fail("write");
    if (!peers::ReadFull(c.fd, c.ssl, in.data(), in.size())) return fail("read");
    if (in != out) return fail("echo differs");
    if (i >= warmup) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  std::printf(
      "{\"ok\": true, \"count\": %zu, \"p50_us\": %.1f, \"p90_us\": %.1f, \"p99_us\": %.1f, \"p999_us\": %.1f, "
      "\"max_us\": %.1f, \"mean_us\": %.1f}\n",
      us.size(), quantile(us, 0.5), quantile(us, 0.9), quantile(us, 0.99), quantile(us, 0.999),
      us.empty() ? 0 : us.back(), us.empty() ? 0 : sum / static_cast<double>(us.size()));
  return 0;
}

struct RateResult {
  std::size_t done = 0;        // in the counted window
  std::size_t done_total = 0;  // warm-up included
  std::size_t failed = 0;
  std::vector<double> took_ms;
};

void closeProven(int fd, SSL* ssl) {
  if (ssl != nullptr) {
    SSL_shutdown(ssl);  // one close_notify, no waiting for the answer
    SSL_free(ssl);
  }
  close(fd);
}

// One thread's share of the rate test: `conc` slots kept busy until `stop`;
// connections that finish before `count_from` (the warm-up) are not counted.
void rateWorker(const Target& target, SSL_CTX* ctx, std::size_t conc, Clock::time_point count_from,
                Clock::time_point stop, double timeout, RateResult* out) {
  peers::Dialer dialer(target, ctx, conc, kPayload, asDuration(timeout));
  auto restart = [&](std::size_t slot) {
    while (Clock::now() < stop && !dialer.Start(slot)) ++out->failed;
  };
  auto proven = [&](std::size_t slot, int fd, SSL* ssl, Clock::duration took) {
    closeProven(fd, ssl);
    auto now = Clock::now();
    if (now < stop) {
      ++out->done_total;
      if (now >= count_from) {
        ++out->done;
        out->took_ms.push_back(std::chrono::duration<double, std::milli>(took).count());
      }
    }
    restart(slot);
  };
  auto failed = [&](std::size_t slot) {
    auto now = Clock::now();
    if (now >= count_from && now < stop) ++out->failed;
    restart(slot);
  };
  for (std::size_t i = 0; i < conc; ++i) restart(i);
  while (Clock::now() < stop && dialer.InFlight() > 0) dialer.Poll(std::chrono::milliseconds(50), proven, failed);
  dialer.Abandon();
}

int rate(const Target& target, SSL_CTX* ctx, const Options& o) {
  const auto conc = static_cast<std::size_t>(o.Number("conc", 16));
  const auto threads = std::clamp<std::size_t>(static_cast<std::size_t>(o.Number("threads", 1)), 1, conc);
  const double seconds = o.Number("seconds", 2);
  const double warmup = o.Number("warmup", 0);
  const double timeout = o.Number("timeout", 10);
  double cpu0 = cpuMillis();
  auto start = Clock::now();
  auto count_from = start + asDuration(warmup);
  auto stop = count_from + asDuration(seconds);
  std::vector<RateResult> results(threads);
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    std::size_t share = conc / threads + (t < conc % threads ? 1 : 0);
    workers.emplace_back(rateWorker, std::cref(target), ctx, share, count_from, stop, timeout, &results[t]);
  }
  for (auto& w : workers) w.join();
  RateResult all;
  for (auto& r : results) {
    all.done += r.done;
    all.done_total += r.done_total;
    all.failed += r.failed;
    all.took_ms.insert(all.took_ms.end(), r.took_ms.begin(), r.took_ms.end());
  }
  std::sort(all.took_ms.begin(), all.took_ms.end());
  std::printf(
      "{\"ok\": true, \"conc\": %zu, \"threads\": %zu, \"secs\": %.3f, \"done\": %zu, \"done_total\": %zu, "
      "\"failed\": %zu, \"conn_per_s\": %.1f, \"setup_p50_ms\": %.3f, \"setup_p99_ms\": %.3f, \"cpu_ms\": %.1f}\n",
      conc, threads, seconds, all.done, all.done_total, all.failed, static_cast<double>(all.done) / seconds,
      quantile(all.took_ms, 0.5), quantile(all.took_ms, 0.99), cpuMillis() - cpu0);
  return 0;
}

// Opens `count` connections, at most `inflight` at a time, each proven by one
// echo, then holds them idle until stdin closes (or --hold-seconds pass).
int hold(const Target& target, SSL_CTX* ctx, const Options& o) {
  const auto count = static_cast<std::size_t>(o.Number("count", 1000));
  const auto inflight = std::min(count, static_cast<std::size_t>(o.Number("inflight", 64)));
  const double open_seconds = o.Number("open-seconds", 120);
  const double timeout = o.Number("timeout", 10);
  alarm(static_cast<unsigned>(o.Number("hold-seconds", 900)));  // never outlive a lost driver
  struct Held {
    int fd;
    SSL* ssl;
  };
  std::vector<Held> held;
  held.reserve(count);
  std::size_t started = 0;
  std::size_t failed = 0;
  peers::Dialer dialer(target, ctx, inflight, kPayload, asDuration(timeout));
  auto start = Clock::now();
  auto stop = start + asDuration(open_seconds);
  auto next = [&](std::size_t slot) {
    while (started < count && Clock::now() < stop) {
      ++started;
      if (dialer.Start(slot)) return;
      ++failed;
    }
  };
  auto proven = [&](std::size_t slot, int fd, SSL* ssl, Clock::duration) {
    held.push_back({fd, ssl});
    next(slot);
  };
  auto failedOne = [&](std::size_t slot) {
    ++failed;
    next(slot);
  };
  for (std::size_t i = 0; i < inflight; ++i) next(i);
  while (dialer.InFlight() > 0 && Clock::now() < stop) dialer.Poll(std::chrono::milliseconds(50), proven, failedOne);
  dialer.Abandon();
  // Not opened: still in flight or not begun when the time for opening ran out.
  std::printf("{\"ok\": true, \"held\": %zu, \"failed\": %zu, \"unopened\": %zu, \"secs\": %.3f}\n",
              held.size(), failed, count - held.size() - failed, secondsSince(start));
  std::fflush(stdout);
  char sink[256];
  while (read(STDIN_FILENO, sink, sizeof sink) > 0) {
  }
  for (Held& h : held) closeProven(h.fd, h.ssl);
  std::printf("{\"ok\": true, \"closed\": %zu}\n", held.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: loadgen bulk|rate|lat|hold --port P [options]\n");
    return 2;
  }
  Options o;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key.rfind("--", 0) != 0) {
      std::fprintf(stderr, "loadgen: expected a --flag, got %s\n", argv[i]);
      return 2;
    }
    o.values[key.substr(2)] = argv[i + 1];
  }
  signal(SIGPIPE, SIG_IGN);
  peers::RaiseFdLimit();
  Target target;
  target.addr = o.Get("addr", "127.0.0.1");
  target.port = static_cast<int>(o.Number("port", 0));
  target.tls_host = o.Get("tls", "");
  SSL_CTX* ctx = target.tls_host.empty() ? nullptr : peers::NewClientContext();
  std::string command = argv[1];
  if (command == "bulk") return bulk(target, ctx, o);
  if (command == "rate") return rate(target, ctx, o);
  if (command == "lat") return latency(target, ctx, o);
  if (command == "hold") return hold(target, ctx, o);
  std::fprintf(stderr, "loadgen: unknown command %s\n", command.c_str());
  return 2;
}
