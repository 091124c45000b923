// A host beside a mailbox it cannot read, as when another user's request
// file has mode 0600: every open of that file (under whatever name the
// intake gives it) fails with EACCES through the system call table. It
// serves socket SRV with WakeOnChange=1 for LIFE_MS, prints "ready", a line
// "request <ms>" for each request it takes in, and at the end
// "denied <opens refused> cpu_us <its CPU time>".
//
//   async_unreadable_host DIR LIFE_MS [SCAN_MS]
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/unix/syscalls.h"
#include "yxcomm.h"
#include "yxcomm_host.h"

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

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: async_unreadable_host DIR LIFE_MS [SCAN_MS]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const long lifeMs = std::atol(argv[2]);
  const std::string scan = argc > 3 ? argv[3] : "1000";
  struct stat st {};
  if (lstat((dir + "/SRV").c_str(), &st) != 0) {
    std::fprintf(stderr, "async_unreadable_host: no mailbox SRV to deny\n");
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
