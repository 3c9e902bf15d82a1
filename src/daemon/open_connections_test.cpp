#include "daemon/open_connections.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace brenvo::daemon {
namespace {

using Wave = std::vector<std::unique_ptr<OpenConnections::Held>>;

void open(OpenConnections& counter, Wave& wave, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) wave.push_back(std::make_unique<OpenConnections::Held>(counter));
}

void closeDownTo(Wave& wave, std::size_t left) {
  while (wave.size() > left) wave.pop_back();
}

static_assert(OpenConnections::kWave == 64, "the cases below count with 64 closes per return");

TEST(OpenConnections, MemoryGoesBackOnceAWaveHasMostlyClosed) {
  OpenConnections counter;
  Wave wave;
  open(counter, wave, 1000);
  EXPECT_EQ(counter.Open(), 1000u);
  closeDownTo(wave, 251);
  EXPECT_EQ(counter.Returns(), 0u) << "more than a quarter still open";
  closeDownTo(wave, 250);
  EXPECT_EQ(counter.Returns(), 1u);
  // The count starts again from what is still open: a quarter of that
  // is the next return, and the last few are too few for one.
  closeDownTo(wave, 62);
  EXPECT_EQ(counter.Returns(), 2u);
  closeDownTo(wave, 0);
  EXPECT_EQ(counter.Returns(), 2u);
  EXPECT_EQ(counter.Open(), 0u);

  open(counter, wave, 100);
  closeDownTo(wave, 25);
  EXPECT_EQ(counter.Returns(), 3u);
}

TEST(OpenConnections, ASteadyLoadNeverReturns) {
  OpenConnections counter;
  Wave wave;
  open(counter, wave, 100);
  // Connections come and go around the same level: nothing to give back.
  for (int round = 0; round < 1000; ++round) {
    wave.erase(wave.begin());
    open(counter, wave, 1);
  }
  EXPECT_EQ(counter.Returns(), 0u);
  closeDownTo(wave, 0);
  EXPECT_EQ(counter.Returns(), 1u);
}

}  // namespace
}  // namespace brenvo::daemon
