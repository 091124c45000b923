// A timeline of one process's file operations and sleeps, for finding where
// an exchange's time goes: loaded with LD_PRELOAD into both sides of a run,
// it notes the moment each open, rename, unlink, read of an inotify queue
// and wait returns (with its result and the last part of its name), and
// writes them to YXTIMELINE_DIR/<pid>.txt at exit. The clock is read from
// the vDSO, a few tens of nanoseconds a call, so the run keeps its pace;
// bench/timeline.py lines the two sides' notes up by exchange.
//
//   YXTIMELINE_DIR=/tmp/tl LD_PRELOAD=build/bench/bench/libyxbench_timeline.so
//     YXBENCH_WAKE=1 build/bench/bench/yxbench_exchange latency --dir /dev/shm --scan 1000
//   python3 bench/timeline.py /tmp/tl
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace {

enum Call : uint8_t { kOpen, kRename, kUnlink, kQueueRead, kWait, kCalls };
const char *const kCallNames[kCalls] = {"open", "rename", "unlink", "queue-read", "wait"};

struct Note {
  uint64_t ns;
  int64_t result;
  Call call;
  char name[27];
  char to[27];
};

constexpr size_t kNotes = 1 << 18;
Note g_notes[kNotes];
std::atomic<size_t> g_count{0};
// inotify descriptors of the process, so that only their reads are noted.
constexpr int kQueues = 64;
std::atomic<int> g_queues[kQueues];

uint64_t Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

void Base(char *out, const char *path) {
  out[0] = '\0';
  if (path == nullptr) return;
  const char *slash = strrchr(path, '/');
  snprintf(out, 27, "%s", slash ? slash + 1 : path);
}

void Add(Call call, int64_t result, const char *path, const char *to = nullptr) {
  const size_t i = g_count.fetch_add(1, std::memory_order_relaxed);
  if (i >= kNotes) return;
  Note &n = g_notes[i];
  n.ns = Now();
  n.result = result;
  n.call = call;
  Base(n.name, path);
  Base(n.to, to);
}

bool IsQueue(int fd) {
  for (auto &q : g_queues)
    if (q.load(std::memory_order_relaxed) == fd) return true;
  return false;
}

template <typename F>
F Next(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

__attribute__((destructor)) void Dump() {
  const char *dir = getenv("YXTIMELINE_DIR");
  if (dir == nullptr) return;
  char path[512];
  snprintf(path, sizeof path, "%s/%ld.txt", dir, long(getpid()));
  FILE *f = fopen(path, "w");
  if (f == nullptr) return;
  const size_t n = g_count.load() < kNotes ? g_count.load() : kNotes;
  for (size_t i = 0; i < n; ++i) {
    const Note &e = g_notes[i];
    fprintf(f, "%llu %s %lld %s %s\n", (unsigned long long)e.ns, kCallNames[e.call],
            (long long)e.result, e.name[0] ? e.name : "-", e.to[0] ? e.to : "-");
  }
  fclose(f);
}

int OpenMode(const char *path, int flags, va_list ap, int (*real)(int, const char *, int, ...),
             int dirfd) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) mode = va_arg(ap, mode_t);
  const int fd = real(dirfd, path, flags, mode);
  const int saved = errno;
  Add(kOpen, fd, path);
  errno = saved;
  return fd;
}

}  // namespace

// Exported whatever the build's default visibility: these replace the C library's.
#pragma GCC visibility push(default)
extern "C" {

int open(const char *path, int flags, ...) {
  static auto real = Next<int (*)(int, const char *, int, ...)>("openat");
  va_list ap;
  va_start(ap, flags);
  const int fd = OpenMode(path, flags, ap, real, AT_FDCWD);
  va_end(ap);
  return fd;
}

int open64(const char *path, int flags, ...) {
  static auto real = Next<int (*)(int, const char *, int, ...)>("openat64");
  va_list ap;
  va_start(ap, flags);
  const int fd = OpenMode(path, flags, ap, real, AT_FDCWD);
  va_end(ap);
  return fd;
}

int openat(int dirfd, const char *path, int flags, ...) {
  static auto real = Next<int (*)(int, const char *, int, ...)>("openat");
  va_list ap;
  va_start(ap, flags);
  const int fd = OpenMode(path, flags, ap, real, dirfd);
  va_end(ap);
  return fd;
}

int rename(const char *from, const char *to) {
  static auto real = Next<int (*)(const char *, const char *)>("rename");
  const int r = real(from, to);
  const int saved = errno;
  Add(kRename, r == 0 ? 0 : -saved, from, to);
  errno = saved;
  return r;
}

int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned flags) {
  static auto real = Next<int (*)(int, const char *, int, const char *, unsigned)>("renameat2");
  const int r = real(fromDir, from, toDir, to, flags);
  const int saved = errno;
  Add(kRename, r == 0 ? 0 : -saved, from, to);
  errno = saved;
  return r;
}

int unlink(const char *path) {
  static auto real = Next<int (*)(const char *)>("unlink");
  const int r = real(path);
  const int saved = errno;
  Add(kUnlink, r == 0 ? 0 : -saved, path);
  errno = saved;
  return r;
}

int inotify_init1(int flags) {
  static auto real = Next<int (*)(int)>("inotify_init1");
  const int fd = real(flags);
  if (fd >= 0)
    for (auto &q : g_queues) {
      int empty = 0;
      if (q.compare_exchange_strong(empty, fd)) break;
    }
  return fd;
}

ssize_t read(int fd, void *buffer, size_t size) {
  static auto real = Next<ssize_t (*)(int, void *, size_t)>("read");
  const ssize_t n = real(fd, buffer, size);
  if (n > 0 && IsQueue(fd)) {
    const int saved = errno;
    // The first name the read brought.
    const auto *e = static_cast<const struct inotify_event *>(buffer);
    Add(kQueueRead, n, e->len > 0 ? e->name : nullptr);
    errno = saved;
  }
  return n;
}

int ppoll(struct pollfd *fds, nfds_t n, const struct timespec *timeout, const sigset_t *mask) {
  static auto real =
      Next<int (*)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *)>("ppoll");
  const int r = real(fds, n, timeout, mask);
  // Only sleeps: a look at the queue with a zero timeout is no wait.
  if (timeout == nullptr || timeout->tv_sec != 0 || timeout->tv_nsec != 0) {
    const int saved = errno;
    Add(kWait, r, nullptr);
    errno = saved;
  }
  return r;
}

}  // extern "C"
#pragma GCC visibility pop
