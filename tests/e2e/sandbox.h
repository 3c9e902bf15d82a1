#pragma once
// A private network and mount namespace for the end-to-end tests: only `lo`,
// and a hosts file that maps the test challenge hostnames to 127.0.0.1.
#include <string>
#include <utility>
#include <vector>

namespace brenvo::e2e {

/// Enters new network and mount namespaces (needs root and a single-threaded
/// process), brings `lo` up and bind-mounts a hosts file mapping every name in
/// `hostnames` to 127.0.0.1 over /etc/hosts. Returns an empty text on success,
/// otherwise why it could not.
std::string EnterSandbox(const std::vector<std::string>& hostnames);

/// Inside the sandbox, bind-mounts a bundle holding only `ca_pem` over the
/// system CA bundle, so that programs that read it trust the test CA and
/// nothing else. Returns an empty text on success, otherwise why not.
std::string MountCaBundle(const std::string& ca_pem);

/// Inside the sandbox, a file of the test's own over a system file (the hosts
/// file, resolv.conf) until it goes out of scope. The Windows run keeps one
/// sandbox for all its tests, so the file underneath must come back.
class FileOverlay {
 public:
  FileOverlay(std::string target, const std::string& text);
  ~FileOverlay();
  FileOverlay(const FileOverlay&) = delete;
  FileOverlay& operator=(const FileOverlay&) = delete;

  /// Empty when the overlay is in place, otherwise why it is not.
  const std::string& error() const { return error_; }

 private:
  std::string target_;
  std::string error_;
  bool replaced_ = false;   // the sandbox's own overlay was taken off
  std::string underneath_;  // and is put back with this text
};

}  // namespace brenvo::e2e
