// The POSIX half of the benchmark helpers (the benchmarks run on Linux).
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"

namespace yxbench {

namespace {
// Joins both fields into one count: 2 s and 5 ns give 2000000005.
uint64_t ClockNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}
}  // namespace

uint64_t ThreadCpuNs() { return ClockNs(CLOCK_THREAD_CPUTIME_ID); }

// Adds user and system time over all threads of the process; children are not counted. The
// kernel's figures come in microseconds, so 1 s and 250000 us become 1250000000 ns.
uint64_t ProcessCpuNs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto ns = [](const timeval &tv) {
    return static_cast<uint64_t>(tv.tv_sec) * 1000000000u + static_cast<uint64_t>(tv.tv_usec) * 1000u;
  };
  return ns(ru.ru_utime) + ns(ru.ru_stime);
}

// Returns -1 when the status file cannot be opened or holds no VmRSS line. strtol skips the
// padding before the number and stops at the unit after it.
long ResidentKiB() {
  FILE *f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) {
      kib = std::strtol(line + 6, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kib;
}

std::string SelfPath() {
  char path[4096];
  // readlink adds no terminator, so one byte of the buffer is held back for it.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) Die("cannot find own program path");
  path[n] = '\0';
  return path;
}

Child::Child(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  std::string self = SelfPath();
  // The pointers borrow from `self` and `args`, which both stay alive until execv has copied the
  // strings.
  argv.push_back(const_cast<char *>(self.c_str()));
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  // Puts out the parent's buffered lines before the child can write its own.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) Die("fork failed");
  if (pid == 0) {
    // A benchmark that dies takes its answerers with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execv(self.c_str(), argv.data());
    // Reached only when execv fails; _exit skips the exit handlers copied from the parent, and
    // Wait returns 127.
    _exit(127);
  }
  id_ = pid;
}

Child::~Child() {
  // Once reaped, the id may belong to another process, so it must not be signalled again.
  if (id_ > 0 && !reaped_) {
    kill(static_cast<pid_t>(id_), SIGKILL);
    int status = 0;
    waitpid(static_cast<pid_t>(id_), &status, 0);
  }
}

// Polls every 2 ms without blocking, and looks at least once even with a timeout of 0. A child
// ended by a signal also gives -1, as does a second call.
int Child::Wait(uint32_t timeoutMs) {
  if (id_ <= 0 || reaped_) return -1;
  const uint64_t end = NowNs() + static_cast<uint64_t>(timeoutMs) * 1000000u;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(static_cast<pid_t>(id_), &status, WNOHANG);
    if (r == static_cast<pid_t>(id_)) {
      reaped_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (NowNs() >= end) {
      kill(static_cast<pid_t>(id_), SIGKILL);
      waitpid(static_cast<pid_t>(id_), &status, 0);
      reaped_ = true;
      return -1;
    }
    usleep(2000);
  }
}

std::string MakeDir(const std::string &base, const std::string &prefix) {
  std::string pattern = base + "/" + prefix + "XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) Die("cannot create a directory");
  return buf.data();
}

void MakeSubdir(const std::string &dir, const std::string &name) {
  if (mkdir((dir + "/" + name).c_str(), 0777) != 0) Die("cannot create a subdirectory");
}

void RemoveTree(const std::string &path) {
  DIR *d = opendir(path.c_str());
  if (d != nullptr) {
    while (dirent *e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      std::string p = path + "/" + e->d_name;
      struct stat st{};
      // lstat does not follow links: a link to a directory is unlinked and its target left alone.
      if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        RemoveTree(p);
      else
        unlink(p.c_str());
    }
    closedir(d);
  }
  // rmdir takes only an empty directory, so it comes after the entries are gone.
  rmdir(path.c_str());
}

}  // namespace yxbench
