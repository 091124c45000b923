// Helpers of the platform tests: replacing system calls for one test, and
// forked children that race each other, with a deadline.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/unix/syscalls.h"

namespace plattest {

// Replaces entries of the system call table for the life of the object.
class SyscallOverride {
 public:
  SyscallOverride() : saved_(yx::plat::unix_sys::Sys()) {}
  ~SyscallOverride() { yx::plat::unix_sys::Sys() = saved_; }
  SyscallOverride(const SyscallOverride &) = delete;
  SyscallOverride &operator=(const SyscallOverride &) = delete;
  yx::plat::unix_sys::Syscalls &table() { return yx::plat::unix_sys::Sys(); }
  // Puts one entry back as it was when the object was made, mid-test:
  // Reset(&Syscalls::opendir).
  template <class Entry>
  void Reset(Entry yx::plat::unix_sys::Syscalls::*entry) {
    table().*entry = saved_.*entry;
  }

 private:
  yx::plat::unix_sys::Syscalls saved_;
};

// Forks `count` children that each wait for one common start, then run
// `body(index)` and exit with what it returns (0..255). Returns the exit
// codes in the children's order; -1 for a child that crashed or did not
// end before the deadline (it is then killed, by its id).
inline std::vector<int> RaceChildren(int count, const std::function<int(int)> &body,
                                     uint32_t deadlineMs = 20000) {
  int gate[2];
  std::vector<int> codes(static_cast<size_t>(count), -1);
  if (pipe(gate) != 0) return codes;
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      char c;
      // Every child blocks here until the parent closes its end.
      while (read(gate[0], &c, 1) < 0) {
      }
      _exit(body(i) & 0xFF);
    }
    pids.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);  // the start signal
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
  for (size_t i = 0; i < pids.size(); ++i) {
    if (pids[i] < 0) continue;
    for (;;) {
      int status = 0;
      pid_t r = waitpid(pids[i], &status, WNOHANG);
      if (r == pids[i]) {
        codes[i] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (r < 0) break;
      if (std::chrono::steady_clock::now() >= end) {
        kill(pids[i], SIGKILL);
        waitpid(pids[i], &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return codes;
}

}  // namespace plattest
