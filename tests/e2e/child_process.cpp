/*
 * Starts a program with both output streams on pipes and gathers what it writes until it ends.
 * Reading goes through drain, which appends to two buffers that are never cleared, so a result
 * holds the text from the start. The kernel hands out the exit status once; Exited and Wait note
 * in reaped_ that they took it, and signals, later waits and the destructor check that flag first.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace brenvo::e2e {

namespace {

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is available; returns false at end of stream.
bool readSome(int fd, std::string& into) {
  // The loop ends only when read returns 0 or fails, so a descriptor with a live writer must be
  // non-blocking. EINTR counts as still open, and the next call picks up the rest.
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    return errno == EAGAIN || errno == EINTR;
  }
}

// The whole environment of the child: this process's, with `env` over it.
std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Splitting at the first = keeps later ones in the value: A=b=c gives A and b=c.
    const auto eq = entry.find('=');
    if (eq != std::string::npos) merged.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> entries;
  for (const auto& [k, v] : merged) entries.push_back(k + "=" + v);
  return entries;
}

// The pointers refer into `strings`, which must outlive them unchanged; the closing null ends the
// list for posix_spawnp.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

// posix_spawn, not fork: a forked child of this threaded process that
// allocates before exec can deadlock on a lock another thread held at the
// fork (it did, under AddressSanitizer, right after a test started a thread).
Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int out[2], err[2];
  // Close-on-exec leaves the child just the dup2 copies on 1 and 2, which do not carry the flag. A
  // write end leaked into another child would hold back end of stream.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> args_storage = argv;
  std::vector<std::string> env_storage = childEnvironment(env);
  const std::vector<char*> args = pointersTo(args_storage);
  const std::vector<char*> envp = pointersTo(env_storage);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Signals the test runner blocked must not stay blocked in the child.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  const int rc = ::posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (rc != 0) {
    // kill with pid -1 would signal every process it may reach; reaped_ keeps Signal and the
    // destructor from getting there.
    pid_ = -1;
    reaped_ = true;
    status_ = 127 << 8;  // what a shell reports for a program it cannot run
    return;
  }
  setNonBlocking(out_fd_);
  setNonBlocking(err_fd_);
}

Process::~Process() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void Process::Signal(int sig) {
  // Once reaped, the pid may belong to an unrelated process.
  if (!reaped_) ::kill(pid_, sig);
}

void Process::drain(bool block_until_eof) {
  bool out_open = out_fd_ >= 0, err_open = err_fd_ >= 0;
  do {
    if (out_open) out_open = readSome(out_fd_, out_);
    if (err_open) err_open = readSome(err_fd_, err_);
    if (block_until_eof && (out_open || err_open)) {
      pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
      ::poll(fds, 2, 50);
    }
  } while (block_until_eof && (out_open || err_open));
}

const std::string& Process::OutSoFar() {
  drain(false);
  return out_;
}

const std::string& Process::ErrSoFar() {
  drain(false);
  return err_;
}

bool Process::WaitForErr(const std::string& text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ErrSoFar().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the limit catches text that came during the final sleep, and gives a zero
  // limit one check.
  return ErrSoFar().find(text) != std::string::npos;
}

bool Process::Exited() {
  if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return reaped_;
}

Outcome Process::Wait(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!reaped_) {
    // A child blocked on a full pipe would never exit, so both pipes are emptied on each round.
    drain(false);
    const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Bytes written just before the exit may still sit in the pipes.
  drain(true);
  Outcome o;
  // After the kill at the limit, exit_code keeps its -1 and signal is 9.
  if (WIFEXITED(status_)) o.exit_code = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) o.signal = WTERMSIG(status_);
  o.out = out_;
  o.err = err_;
  return o;
}

Outcome Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            std::chrono::milliseconds limit) {
  Process p(argv, env);
  return p.Wait(limit);
}

}  // namespace brenvo::e2e
