#pragma once
// A Wine prefix of the test process's own, with its wineserver started inside
// the sandbox: Wine's sockets are created by the wineserver, so a server
// started outside the network namespace would put every socket outside it.
#include <filesystem>
#include <string>

#include "test_ca.h"

namespace brenvo::e2e {

class WinePrefix {
 public:
  /// Sets WINEPREFIX (a fresh directory) and WINEDEBUG for this process and
  /// its children. Call Start before the first Windows program runs.
  WinePrefix();
  /// Stops the wineserver and removes the prefix.
  ~WinePrefix();
  WinePrefix(const WinePrefix&) = delete;
  WinePrefix& operator=(const WinePrefix&) = delete;

  /// Starts a persistent wineserver and lets Wine create the prefix; an empty
  /// text on success, otherwise why not.
  std::string Start();

  /// The Linux path of the user's %AppData% in this prefix (found after Start).
  std::filesystem::path AppData() const;

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
};

}  // namespace brenvo::e2e
