/*
 * Moves the process into a new network namespace and brings up its loopback interface, which
 * starts out down. It first tries the plain way, which needs privilege, and then a user namespace
 * created together with the network one. On Windows it only returns false.
 */
#include "private_network.h"

#ifdef _WIN32

namespace brenvo::testsupport {
bool EnterPrivateNetwork() { return false; }
}  // namespace brenvo::testsupport

#else

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace brenvo::testsupport {
namespace {

bool writeFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel takes an id map in a single write, so a short write counts as failure and is not
  // continued.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// Without root, a user namespace grants the right to make the network one;
// the process keeps its own user and group ids inside it.
bool enterAsUser() {
  // The ids are read before unshare, since afterwards they show as the overflow id until the maps
  // are written.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  // Without privilege, the kernel refuses gid_map until setgroups is denied.
  writeFile("/proc/self/setgroups", "deny");
  // Each map line gives the inside id, the outside id and a count: user 1000 writes "1000 1000 1".
  return writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") &&
         writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
}

bool bringLoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The present flags are read first so that setting two of them keeps the rest.
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

}  // namespace

bool EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0 && !enterAsUser()) {
    std::fprintf(stderr, "note: no private network for this test (%s); it uses the machine's own\n",
                 std::strerror(errno));
    return false;
  }
  if (!bringLoopbackUp()) {
    std::fprintf(stderr, "cannot bring up the loopback interface of the private network: %s\n", std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace brenvo::testsupport

#endif
