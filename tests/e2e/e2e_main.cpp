// Entry of the end-to-end tests: each test process runs in a network and mount
// namespace of its own, entered before any thread starts.
//
// With --windows-exe=PATH (and --windows-launchers=DIR, where the test
// launchers explorer.exe and shell.exe were built) the same tests drive the
// Windows build under Wine instead, all in one process: one namespace, one
// Wine prefix and one wineserver started inside it.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "program.h"
#include "sandbox.h"
#include "scenario.h"
#include "wine_prefix.h"

namespace {

// Takes "--name=value" out of argv; nothing when it is absent.
std::optional<std::string> takeFlag(int& argc, char** argv, const std::string& name) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) != 0) continue;
    std::string value = argv[i] + prefix.size();
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    return value;
  }
  return std::nullopt;
}

bool listing(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  namespace e2e = brenvo::e2e;
  const auto windows_exe = takeFlag(argc, argv, "windows-exe");
  const auto launchers = takeFlag(argc, argv, "windows-launchers");
  std::unique_ptr<e2e::WinePrefix> wine;
  if (!listing(argc, argv)) {
    std::vector<std::string> hostnames = e2e::ChallengeHostnames();
    for (const std::string& name : e2e::SoakHostnames()) hostnames.push_back(name);
    std::string why = e2e::EnterSandbox(hostnames);
    if (why.empty() && windows_exe) {
      // Wine fills the ROOT store from the system bundle: it must hold the test CA.
      why = e2e::MountCaBundle(e2e::SharedCA().CertPem());
      if (why.empty()) {
        wine = std::make_unique<e2e::WinePrefix>();
        why = wine->Start();
        e2e::UseWindowsBuild({*windows_exe, launchers.value_or(""), wine->AppData()});
      }
    }
    if (!why.empty()) {
      std::cerr << "cannot make the test sandbox: " << why << "\n";
      return 1;
    }
  }
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  wine.reset();
  return status;
}
