/*
 * Starts a child with posix_spawn and follows it through id_, reaped_ and status_. Wait, Kill and
 * Running can each collect the child with waitpid, which works once per child, so the first to do
 * it sets reaped_ and stores the status for later calls. From then on the pid is neither signalled
 * nor waited for, since the system may give it to another process.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support.h"

extern char **environ;

namespace yxtest {

Child Child::Start(const std::string &program, const std::vector<std::string> &args,
                   const std::map<std::string, std::string> &env,
                   const std::string &outputPath) {
  std::vector<std::string> envStrings;
  for (char **e = environ; *e; ++e) {
    std::string entry(*e);
    std::string key = entry.substr(0, entry.find('='));
    // An inherited entry is dropped when env names its key, so with PATH=/bin inherited and
    // PATH=/x in env the child gets only PATH=/x.
    if (!env.count(key)) envStrings.push_back(entry);
  }
  for (auto &kv : env) envStrings.push_back(kv.first + "=" + kv.second);
  std::vector<char *> argv, envp;
  std::string prog = program;
  argv.push_back(prog.data());
  std::vector<std::string> argsCopy = args;
  for (auto &a : argsCopy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Pointers are taken once envStrings has stopped growing; a later push_back could move the
  // strings and leave envp dangling.
  for (auto &e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!outputPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must follow the open: file actions run in order, and descriptor 2 copies whatever 1 is by
    // then.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = 0;
  int rc = posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  Child c;
  c.id_ = pid;
  return c;
}

int Child::Wait(uint32_t timeoutMs) {
  if (reaped_) return status_;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_t(id_), &st, WNOHANG);
    if (r == pid_t(id_)) {
      reaped_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return status_;
    }
    if (r < 0) {
      reaped_ = true;
      return status_ = -1;
    }
    // Checked after waitpid, so even a timeout of 0 collects a child that has already ended.
    if (std::chrono::steady_clock::now() >= end) {
      Kill();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void Child::Kill() {
  if (!started() || reaped_) return;
  kill(pid_t(id_), SIGKILL);
  int st = 0;
  waitpid(pid_t(id_), &st, 0);
  reaped_ = true;
  status_ = -1;
}

bool Child::Running() {
  if (!started() || reaped_) return false;
  int st = 0;
  pid_t r = waitpid(pid_t(id_), &st, WNOHANG);
  if (r == 0) return true;
  reaped_ = true;
  status_ = (r > 0 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
  return false;
}

}  // namespace yxtest
