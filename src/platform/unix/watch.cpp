// The change wake on Linux: one inotify queue per thread that starts a wake,
// read by that thread's own loop together with its timers. Nothing runs on
// another thread. The queue is read without blocking whenever the loop looks
// for work, so a burst of events folds into one due wake.
//
// A directory's watch goes with the directory (removed, renamed away,
// unmounted): the queue says so, the entry is marked as not held, and the
// next WatchDirectories (the scan timer's cycles call it) sets it again once
// a directory of that name is back. File systems whose changes made by other
// machines are never told (FUSE mounts such as sshfs, NFS, SMB, ...) are not
// watched at all: their waits keep their short polling.
#include <sys/inotify.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/platform.h"
#include "platform/unix/clock.h"
#include "platform/unix/filesystem.h"
#include "platform/unix/loop.h"
#include "platform/unix/syscalls.h"

namespace yx::plat {
namespace {

constexpr int kMaxWatched = 32;
constexpr size_t kPathMax = kPathSize;
constexpr uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

struct Watched {
  char path[kPathMax];
  int wd;  // -1 while not held
  // Why it is not held: 0 (not tried yet, or gone since), kUntold, or the
  // error of the last inotify_add_watch.
  int why;
};

constexpr int kUntold = -1;

struct WakeState {
  int fd = -1;
  WakeProc proc = nullptr;
  void *context = nullptr;
  bool due = false;
  uint64_t dueSinceNs = 0;
  int startError = 0;  // of the last inotify_init1 that failed
  uint32_t serial = 0;
  Watched watched[kMaxWatched] = {};
  int count = 0;
  ~WakeState();
};

thread_local WakeState t_wake;
thread_local bool t_wakeGone = false;  // as the loop's twin: outlives t_wake

WakeState::~WakeState() {
  if (fd >= 0) unix_sys::Sys().close(fd);
  fd = -1;
  t_wakeGone = true;
}

WakeState *State() { return t_wakeGone ? nullptr : &t_wake; }

void MarkDue(WakeState &w) {
  if (w.due) return;  // folds into the wake already due
  w.due = true;
  w.dueSinceNs = unix_clock::NowNs();
}

bool WdShared(const WakeState &w, int wd, int except) {
  for (int i = 0; i < w.count; ++i)
    if (i != except && w.watched[i].wd == wd) return true;
  return false;
}

void DropWd(WakeState &w, int wd) {
  for (int i = 0; i < w.count; ++i)
    if (w.watched[i].wd == wd) w.watched[i].wd = -1;
}

// Reads every event queued now. Any event is a change; one that says the
// directory itself went drops its watch.
void Drain(WakeState &w) {
  if (w.fd < 0) return;
  alignas(struct inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = unix_sys::Sys().read(w.fd, buffer, sizeof buffer);
    if (n <= 0) return;  // EAGAIN: empty; anything else: nothing more to read now
    ++w.serial;
    MarkDue(w);
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const auto *e = reinterpret_cast<const struct inotify_event *>(buffer + at);
      // An overflow lost events: the wake that is now due scans every
      // directory, and cycles that move files run the next one at once.
      if (e->mask & (IN_IGNORED | IN_UNMOUNT)) {
        DropWd(w, e->wd);
      } else if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        // A directory moved away keeps its watch: let it go, the name is
        // watched afresh when a directory is there again.
        unix_sys::Sys().inotify_rm_watch(w.fd, e->wd);
        DropWd(w, e->wd);
      }
      at += static_cast<ssize_t>(sizeof(struct inotify_event)) + e->len;
    }
  }
}

}  // namespace

namespace unix_watch {

bool Due(const uint64_t *cutoffNs) {
  WakeState *w = State();
  if (w == nullptr || w->proc == nullptr) return false;
  Drain(*w);
  return w->due && (cutoffNs == nullptr || w->dueSinceNs <= *cutoffNs);
}

void Run() {
  WakeState *w = State();
  if (w == nullptr || w->proc == nullptr) return;
  w->due = false;
  w->proc(w->context);
}

bool SleepUntilNs(uint64_t deadlineNs) {
  WakeState *w = State();
  if (w == nullptr || w->proc == nullptr || w->fd < 0) return false;
  if (w->due) return true;
  const uint64_t now = unix_clock::NowNs();
  if (deadlineNs <= now) return true;
  const uint64_t left = deadlineNs - now;
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(left / 1000000000u);
  ts.tv_nsec = static_cast<long>(left % 1000000000u);
  struct pollfd p {};
  p.fd = w->fd;
  p.events = POLLIN;
  // An interruption or a failure simply ends the sleep early.
  unix_sys::Sys().ppoll(&p, 1, &ts, nullptr);
  return true;
}

int SleepDescriptor(bool *dueNow) {
  *dueNow = false;
  WakeState *w = State();
  if (w == nullptr || w->proc == nullptr || w->fd < 0) return -1;
  *dueNow = w->due;
  return w->fd;
}

WatchState StateOf(const char *path) {
  WakeState *w = State();
  if (w == nullptr || path == nullptr) return WatchState::Off;
  if (w->fd < 0) {
    const int e = w->startError;
    return e == EMFILE || e == ENFILE || e == ENOMEM ? WatchState::Limit : WatchState::Off;
  }
  Drain(*w);
  for (int i = 0; i < w->count; ++i) {
    const Watched &d = w->watched[i];
    if (std::strcmp(d.path, path) != 0) continue;
    if (d.wd >= 0) return WatchState::Held;
    if (d.why == kUntold) return WatchState::Untold;
    if (d.why == ENOSPC || d.why == ENOMEM) return WatchState::Limit;
    return WatchState::Failed;
  }
  return WatchState::Unknown;
}

}  // namespace unix_watch

bool StartChangeWake(WakeProc proc, void *context) {
  WakeState *w = State();
  if (w == nullptr || proc == nullptr) return false;
  if (w->fd < 0) {
    w->fd = unix_sys::Sys().inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w->fd < 0) {
      w->startError = errno;
      return false;  // out of queues: everything polls
    }
  }
  w->startError = 0;
  w->proc = proc;
  w->context = context;
  return true;
}

void StopChangeWake() {
  WakeState *w = State();
  if (w == nullptr) return;
  if (w->fd >= 0) unix_sys::Sys().close(w->fd);  // drops every watch with it
  w->fd = -1;
  w->proc = nullptr;
  w->context = nullptr;
  w->due = false;
  w->count = 0;
  w->startError = 0;
}

void WatchDirectories(const char *const *paths, int count) {
  WakeState *w = State();
  if (w == nullptr || w->fd < 0) return;
  Drain(*w);  // a watch that went is known as gone before it is kept
  Watched next[kMaxWatched] = {};
  int n = 0;
  for (int i = 0; i < count && n < kMaxWatched; ++i) {
    if (paths[i] == nullptr || *paths[i] == '\0' || std::strlen(paths[i]) >= kPathMax) continue;
    bool listed = false;
    for (int k = 0; k < n; ++k) listed = listed || std::strcmp(next[k].path, paths[i]) == 0;
    if (listed) continue;
    std::strcpy(next[n].path, paths[i]);
    next[n].wd = -1;
    next[n].why = 0;
    for (int k = 0; k < w->count; ++k) {
      if (std::strcmp(w->watched[k].path, paths[i]) == 0) {
        next[n].wd = w->watched[k].wd;
        next[n].why = w->watched[k].why;
        w->watched[k].wd = -1;  // moved over: not removed below
        break;
      }
    }
    ++n;
  }
  // Watches no longer asked for go, unless a kept name leads to them too.
  for (int k = 0; k < w->count; ++k) {
    const int wd = w->watched[k].wd;
    if (wd < 0) continue;
    bool kept = false;
    for (int i = 0; i < n; ++i) kept = kept || next[i].wd == wd;
    if (!kept && !WdShared(*w, wd, k)) unix_sys::Sys().inotify_rm_watch(w->fd, wd);
    w->watched[k].wd = -1;
  }
  std::memcpy(w->watched, next, sizeof next);
  w->count = n;
  // Names not yet held are tried now. The same directory under a second
  // name yields the same watch descriptor: one watch. A limit of the
  // system (ENOSPC) or a missing directory leaves the name to polling.
  for (int i = 0; i < w->count; ++i) {
    Watched &d = w->watched[i];
    if (d.wd >= 0) continue;
    if (!unix_fs::TellsChanges(d.path)) {
      d.why = kUntold;
      continue;
    }
    d.wd = unix_sys::Sys().inotify_add_watch(w->fd, d.path, kMask);
    d.why = d.wd < 0 ? errno : 0;
    if (d.wd < 0) d.wd = -1;
  }
}

bool IsWatched(const char *path) {
  WakeState *w = State();
  if (w == nullptr || w->fd < 0 || path == nullptr) return false;
  Drain(*w);
  for (int i = 0; i < w->count; ++i)
    if (w->watched[i].wd >= 0 && std::strcmp(w->watched[i].path, path) == 0) return true;
  return false;
}

void PostWake() {
  WakeState *w = State();
  if (w == nullptr || w->proc == nullptr) return;
  MarkDue(*w);
}

uint32_t ChangeSerial() {
  WakeState *w = State();
  if (w == nullptr) return 0;
  Drain(*w);
  return w->serial;
}

}  // namespace yx::plat
