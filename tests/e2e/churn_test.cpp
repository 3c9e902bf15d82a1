// A player's evening in ten minutes: targets added and removed over and over,
// bytes through each, while the daemon's descriptors are counted. Once its
// thread pools have grown to what the load needs, the count stays flat: a
// descriptor lost per target or per connection shows as a steady climb.
// Disabled by default (it runs for ten minutes); run it with
//   e2e_test --gtest_also_run_disabled_tests --gtest_filter='*Churn*' [--windows-exe=...]
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "scenario.h"

namespace brenvo::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLength = 10min;
constexpr auto kWarmUp = 1min;
constexpr auto kSampleEvery = 10s;

// Open descriptors of process `pid` (for the Windows build, the Wine process
// that runs the .exe).
int descriptorsOf(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

// Sends `bytes` through the tunnel on `port` and returns what came back.
std::string roundTrip(int port, const std::string& bytes) {
  const int fd = ConnectLocal(port);
  if (fd < 0) return "";
  std::thread writer([&] {
    SendAll(fd, bytes);
    ::shutdown(fd, SHUT_WR);
  });
  std::string echoed = ReadToEnd(fd, 20000);
  writer.join();
  ::close(fd);
  return echoed;
}

TEST_F(Scenario, DISABLED_ChurnKeepsTheDaemonsDescriptorsFlat) {
  const std::vector<std::string> hosts = SoakHostnames();
  ASSERT_GE(hosts.size(), 10u);
  auto daemon = StartDaemon();
  const std::string payload = Pattern(64 * 1024);
  const auto started = Clock::now();
  auto next_sample = started;
  int peak_in_warm_up = 0;
  int peak_after = 0;
  int rounds = 0;
  while (Clock::now() - started < kLength) {
    for (std::size_t i = 0; i < 10; ++i) {
      const Outcome added = Cli({"add", hosts[i], "--port", std::to_string(13370 + i)});
      ASSERT_EQ(added.exit_code, 0) << "round " << rounds << ": " << added.out << added.err << daemon->ErrSoFar();
    }
    for (std::size_t i = 0; i < 10; ++i) {
      ASSERT_TRUE(roundTrip(13370 + static_cast<int>(i), payload) == payload) << "round " << rounds << ", target " << i;
    }
    for (std::size_t i = 0; i < 10; ++i) {
      const Outcome removed = Cli({"remove", hosts[i]});
      ASSERT_EQ(removed.exit_code, 0) << "round " << rounds << ": " << removed.out << removed.err << daemon->ErrSoFar();
    }
    ++rounds;
    if (Clock::now() >= next_sample) {
      const auto at = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
      const int now = descriptorsOf(daemon->pid());
      std::printf("%4lld s  round %4d  descriptors %d\n", static_cast<long long>(at.count()), rounds, now);
      std::fflush(stdout);
      (at < kWarmUp ? peak_in_warm_up : peak_after) = std::max(at < kWarmUp ? peak_in_warm_up : peak_after, now);
      next_sample += kSampleEvery;
    }
  }
  StopDaemon(daemon);
  std::printf("%d rounds; peak in the first minute %d, afterwards %d\n", rounds, peak_in_warm_up, peak_after);
  EXPECT_LE(peak_after, peak_in_warm_up + 4) << "descriptors kept growing after the first minute";
}

}  // namespace
}  // namespace brenvo::e2e
