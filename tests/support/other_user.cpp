/*
 * Forks a child that becomes another user, connects to a loopback port and then blocks on a pipe
 * until the parent closes its end. Finish does that, reaps the child and reads from its exit
 * status whether it had connected.
 */
#include "other_user.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brenvo::testsupport {

ConnectionFromNobody::ConnectionFromNobody(std::uint16_t port) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return;
  child_ = ::fork();
  // The group changes first: after setuid the child may no longer change it.
  if (child_ == 0) {
    // Only system calls from here: the parent has other threads.
    if (::setgid(kUid) != 0 || ::setuid(kUid) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
    // The child drops its own write end, or its read would never see end of file.
    char byte;
    ::close(pipe_ends[1]);
    (void)!::read(pipe_ends[0], &byte, 1);  // until the parent has looked
    ::_exit(0);
  }
  ::close(pipe_ends[0]);
  if (child_ < 0) {
    ::close(pipe_ends[1]);
    return;
  }
  release_ = pipe_ends[1];
}

ConnectionFromNobody::~ConnectionFromNobody() { Finish(); }

bool ConnectionFromNobody::Finish() {
  // After the first Finish child_ is -1, so the destructor's call does nothing.
  if (child_ <= 0) return false;
  ::close(release_);
  int status = 0;
  ::waitpid(child_, &status, 0);
  child_ = -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace brenvo::testsupport
