/*
 * Implements Child with posix_spawn, signals and waitpid. The pid is the shared state: positive
 * while the child has not been reaped, -1 afterwards. Wait resets it as soon as it reaps, so that
 * neither Stop nor the destructor signals a number which the system may have given to another
 * process.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <thread>

#include "commands/test_home.h"
#include "commands/test_process.h"

extern char** environ;

namespace brenvo::commands {

struct Child::Process {
  pid_t pid = -1;
};

StopRequest Interrupt() { return {"SIGINT", SIGINT}; }

std::vector<StopRequest> StopRequests() { return {Interrupt(), {"SIGTERM", SIGTERM}}; }

Child::Child(std::vector<std::string> argv)
    : dir_(MakeTempDir("brenvo-cli-child")), process_(std::make_unique<Process>()) {
  const std::string out = (dir_ / "out").string();
  const std::string err = (dir_ / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  // The pointers lead into argv's own strings, so argv must not change before the spawn; the list
  // has to end with a null pointer.
  for (auto& word : argv) args.push_back(word.data());
  args.push_back(nullptr);
  const int rc = posix_spawn(&process_->pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed for " + argv[0]);
}

Child::~Child() {
  if (process_->pid > 0) {
    kill(process_->pid, SIGKILL);
    // A killed child stays a zombie until somebody collects it.
    waitpid(process_->pid, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

Error Child::Stop(const StopRequest& request) const {
  if (process_->pid <= 0 || kill(process_->pid, request.code) != 0) return Error(request.name + " not sent");
  return {};
}

int Child::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pid_t& pid = process_->pid;
  while (pid > 0) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      pid = -1;
      // A child ended by SIGTERM (15) gives 143.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return WEXITSTATUS(status);
    }
    // Looked at only after waitpid, so a child that has already ended reports its status even when
    // the deadline has passed.
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Reached when the child was reaped earlier: a second Wait has no status left to give.
  return -1;
}

}  // namespace brenvo::commands
