#include "sandbox.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace brenvo::e2e {

namespace {

std::string sysError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::string bringLoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string why;
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    why = sysError("get lo flags");
  } else {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) why = sysError("set lo up");
  }
  ::close(fd);
  return why;
}

// Writes `text` to a fresh file and bind-mounts it over `target`.
std::string mountFileOver(const char* target, const std::string& text) {
  char path[] = "/tmp/brenvo-e2e-mount.XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return sysError("temporary file");
  ::close(fd);
  {
    std::ofstream file(path);
    file << text;
  }
  const bool mounted = ::mount(path, target, nullptr, MS_BIND, nullptr) == 0;
  const std::string why = mounted ? "" : sysError((std::string("bind-mount ") + target).c_str());
  ::unlink(path);  // the bind mount keeps the file alive
  return why;
}

}  // namespace

std::string EnterSandbox(const std::vector<std::string>& hostnames) {
  if (::geteuid() != 0) return "needs root";
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return sysError("unshare");
  // Nothing mounted here may reach the machine's own mount table.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return sysError("make mounts private");
  if (auto why = bringLoopbackUp(); !why.empty()) return why;

  std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
  for (const auto& name : hostnames) hosts += "127.0.0.1 " + name + "\n";
  return mountFileOver("/etc/hosts", hosts);
}

std::string MountCaBundle(const std::string& ca_pem) {
  return mountFileOver("/etc/ssl/certs/ca-certificates.crt", ca_pem);
}

FileOverlay::FileOverlay(std::string target, const std::string& text) : target_(std::move(target)) {
  error_ = mountFileOver(target_.c_str(), text);
  if (error_.empty() || errno != ENOENT) return;
  // The sandbox's own overlay (the hosts file) is a file already unlinked,
  // which nothing can be mounted on: it goes for the time of this overlay.
  std::ifstream current(target_);
  underneath_ = std::string(std::istreambuf_iterator<char>(current), {});
  if (::umount2(target_.c_str(), MNT_DETACH) != 0) return;
  error_ = mountFileOver(target_.c_str(), text);
  replaced_ = true;
}

FileOverlay::~FileOverlay() {
  if (!error_.empty()) return;
  ::umount2(target_.c_str(), MNT_DETACH);
  if (replaced_) mountFileOver(target_.c_str(), underneath_);
}

}  // namespace brenvo::e2e
