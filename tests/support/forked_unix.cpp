/*
 * Runs a test body in a forked child and polls every 10 ms for its end, up to a deadline.
 */
#include "forked.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace yxtest {

int RunForked(const std::function<int()> &body, uint32_t deadlineMs) {
  // Output still buffered here would be duplicated into the child.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  if (pid < 0) return -1;
  for (uint32_t waited = 0;; waited += 10) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (waited >= deadlineMs) {
      kill(pid, SIGKILL);
      // Reaps the killed child, leaving no zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(10000);
  }
}

}  // namespace yxtest
