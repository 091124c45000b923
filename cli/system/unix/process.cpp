// This process, the children it starts, its standard descriptors.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "system/system.h"

// Starts, polls and ends child processes by pid, and readies descriptors 0 to 2 of this process.
// Start stores the pid; Running or Stop, whichever reaps the child, sets it back to -1, so a
// number the system may reuse is not signalled later.
extern char **environ;

namespace yxcli {

long ProcessId() { return static_cast<long>(getpid()); }

// Signal 0 delivers nothing and only checks the pid; a child that ended but is not yet reaped
// still counts as living.
bool ProcessGone(long pid) {
  // EPERM: the process lives, as another user.
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::string ExecutablePath() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

bool ChildProcess::Start(const std::string &path, const std::vector<std::string> &args,
                         const std::string &outputPath) {
  std::vector<std::string> all = args;
  std::vector<char *> argv;
  for (auto &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The order matters: 2 is duplicated from the newly opened 1, so both share one file offset and
  // do not overwrite each other.
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  pid_ = rc == 0 ? static_cast<long>(pid) : -1;
  return rc == 0;
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int st = 0;
  if (waitpid(static_cast<pid_t>(pid_), &st, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

void ChildProcess::Stop(uint32_t graceMs) {
  if (pid_ <= 0) return;
  const pid_t pid = static_cast<pid_t>(pid_);
  kill(pid, SIGTERM);
  // With `graceMs` 0 the loop is skipped and SIGKILL follows at once.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  while (std::chrono::steady_clock::now() < end) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  pid_ = -1;
}

void HoldStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int held = open("/dev/null", fd == 2 ? O_WRONLY : O_RDONLY);
    // open returns the lowest free descriptor: with 0 open and 1 closed it gives 1 itself, which
    // must then stay open.
    if (held >= 0 && held != fd) {
      dup2(held, fd);
      close(held);
    }
  }
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace yxcli
