/*
 * Gives tests a directory and a port of their own. TempHome creates its directory first and only
 * then publishes the path in the environment; the destructor withdraws the variable before it
 * deletes the tree.
 */
#include "commands/test_home.h"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <random>

#include "environment.h"

namespace brenvo::commands {

namespace fs = std::filesystem;

fs::path MakeTempDir(std::string_view prefix) {
  std::random_device random;
  for (;;) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("{}-{:08x}", prefix, random());
    // False means that the directory already exists, so a collision just draws another suffix;
    // other failures throw and end the loop.
    if (fs::create_directory(dir)) return dir;
  }
}

TempHome::TempHome() : path_(MakeTempDir("brenvo-cli").string()) {
  testsupport::SetEnv("BRENVO_PROXY_HOME", path_);
}

TempHome::~TempHome() {
  testsupport::UnsetEnv("BRENVO_PROXY_HOME");
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string TempHome::StatePath() const { return (fs::path(path_) / "state.json").string(); }

void TempHome::WriteState(const std::string& content) const {
  std::ofstream(fs::path(StatePath()), std::ios::binary | std::ios::trunc) << content;
}

std::int64_t UnusedLoopbackPort() {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io);
  probe.open(asio::ip::tcp::v4());
  // Port 0 lets the system choose a free port, and local_endpoint reads its choice back.
  probe.bind({asio::ip::address_v4::loopback(), 0});
  return probe.local_endpoint().port();  // free again once probe closes
}

}  // namespace brenvo::commands
