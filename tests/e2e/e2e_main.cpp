// Entry of the end-to-end tests: each test process runs in a network and mount
// namespace of its own, entered before any thread starts.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <string>

#include "sandbox.h"
#include "scenario.h"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
  }
  if (!listing) {
    const std::string why = brenvo::e2e::EnterSandbox(brenvo::e2e::ChallengeHostnames());
    if (!why.empty()) {
      std::cerr << "cannot make the test sandbox: " << why << "\n";
      return 1;
    }
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
