// A host beside a mailbox it cannot read, as when another user's request
// file has mode 0600: every open of that file (under whatever name the
// intake gives it) fails with EACCES through the system call table, which
// only the build over the static library (yxpeer_static) can reach. It
// serves socket SRV with WakeOnChange=1 for LIFE_MS, prints "ready", a line
// "request <ms>" for each request it takes in, and at the end
// "denied <opens refused> cpu_us <its CPU time>".
//
//   yxpeer_static unreadable DIR LIFE_MS [SCAN_MS]
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "peer.h"
#include "platform/unix/syscalls.h"
#include "yxcomm_host.h"

namespace peer {

namespace {

namespace sys = yx::plat::unix_sys;
using Clock = std::chrono::steady_clock;

ino_t denied = 0;
long refused = 0;
Clock::time_point start;

int DenyingOpen(const char *path, int flags, mode_t mode) {
  struct stat st {};
  if (sys::RealSyscalls().lstat(path, &st) == 0 && st.st_ino == denied) {
    ++refused;
    errno = EACCES;
    return -1;
  }
  return sys::RealSyscalls().open(path, flags, mode);
}

void YXAPI OnEvent(int32_t kind, const CommEvent *) {
  if (kind != CE_REQUEST) return;
  const long ms = long(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  std::printf("request %ld\n", ms);
  std::fflush(stdout);
}

}  // namespace

int Unreadable(const Args &a) {
  const std::string dir = a.Text("dir");
  const long lifeMs = a.Number("life", 0);
  const std::string scan = a.Text("scan", "1000");
  struct stat st {};
  if (lstat((dir + "/SRV").c_str(), &st) != 0) {
    std::fprintf(stderr, "yxpeer unreadable: no mailbox SRV to deny\n");
    return 2;
  }
  denied = st.st_ino;
  sys::Sys().open = DenyingOpen;
  YXCOMM comm = YxCommCreate(
      0, ("CommDir=" + dir + ";WakeOnChange=1;AsyncRequestTimeout=60000;MessageScanTime=" + scan)
             .c_str());
  if (!comm || !YxCommCreateSocket(comm, 1, "SRV", OnEvent)) return 1;
  start = Clock::now();
  std::printf("ready\n");
  std::fflush(stdout);
  while (Clock::now() - start < std::chrono::milliseconds(lifeMs)) YxHostRunFor(50);
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  const long cpuUs = long(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000L +
                     long(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  std::printf("denied %ld cpu_us %ld\n", refused, cpuUs);
  std::fflush(stdout);
  YxCommDestroy(comm);
  return 0;
}

}  // namespace peer
