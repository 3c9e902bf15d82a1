/*
 * Runs a child to its end and collects what it wrote, and polls conditions for tests. The output
 * lives in files inside the child's directory, which the Child's destructor removes, so it has to
 * be read while that object still exists.
 */
#include "commands/test_process.h"

#include <fstream>
#include <sstream>
#include <thread>

namespace brenvo::commands {
namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

const char* ProgramPath() { return BRENVO_PROXY_BINARY; }

std::string Child::Out() const { return readFile(dir_ / "out"); }
std::string Child::Err() const { return readFile(dir_ / "err"); }

Finished RunProgram(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ProgramPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child(argv);
  Finished finished;
  finished.status = child.Wait();
  finished.out = child.Out();
  finished.err = child.Err();
  return finished;
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so it runs at least once even with a zero timeout.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace brenvo::commands
