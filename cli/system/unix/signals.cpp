// The stop signals, and the wake they give the host loop: a self-pipe among
// the loop's descriptors.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "system/system.h"
#include "yxcomm_host.h"

namespace yxcli {

namespace {

// The signal that asked to stop, set by the handler. The handler writes a
// byte to g_wakeWrite and the loop waits on g_wakeRead: a stop wakes the
// loop at once, which otherwise sleeps until it has work. g_fromLoop is
// what the loop then calls; all but g_stop and g_reopen change on the main
// thread only.
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_reopen = 0;
int g_wakeRead = -1;
volatile int g_wakeWrite = -1;
void (*g_fromLoop)() = nullptr;

// From a handler: the loop wakes at once.
void WakeLoop() {
  if (g_wakeWrite >= 0) {
    const char byte = 1;
    ssize_t ignored = write(g_wakeWrite, &byte, 1);  // a full pipe is a wake already due
    (void)ignored;
  }
}

// Only notes the stop and wakes the loop. A second signal (timeout(1) and
// a terminal signal the whole process group) changes nothing: the clean-up
// of the first one runs all the same.
void OnSignal(int sig) {
  const int saved = errno;
  if (!g_stop) g_stop = sig;
  WakeLoop();
  errno = saved;
}

void OnReopen(int) {
  const int saved = errno;
  g_reopen = 1;
  WakeLoop();
  errno = saved;
}

void YXAPI OnWake(int32_t fd, void *) {
  char buf[64];
  while (read(fd, buf, sizeof buf) > 0) {
  }
  if (g_fromLoop) g_fromLoop();
}

// Without the pipe, a timer looks for the stop as the loop's short poll.
void YXAPI LookForStop(uint32_t, void *) {
  if (g_fromLoop) g_fromLoop();
}

}  // namespace

void CatchStopRequests(void (*fromLoop)()) {
  g_fromLoop = fromLoop;
  if (g_wakeRead < 0) {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      if (YxHostWaitOnFd(fds[0], OnWake, nullptr)) {
        g_wakeRead = fds[0];
        g_wakeWrite = fds[1];
      } else {
        close(fds[0]);
        close(fds[1]);
      }
    }
    if (g_wakeRead < 0) {
      std::fprintf(stderr, "yxcomm: no pipe to wake on signals (%s): looking for them every 50 ms\n",
                   std::strerror(errno));
      YxHostSetTimer(50, LookForStop, nullptr);
    }
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

void CatchReopenRequests() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnReopen;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, nullptr);
}

bool TakeReopenRequest() {
  if (!g_reopen) return false;
  g_reopen = 0;
  return true;
}

const char *ReopenRequestName() { return "SIGUSR1"; }

void CleanUpDone() {}

int StopSignal() { return g_stop; }

int StopExitStatus() { return g_stop ? 128 + g_stop : 0; }

const char *StopSignalName() {
  switch (g_stop) {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "SIGINT";
  }
}

}  // namespace yxcli
