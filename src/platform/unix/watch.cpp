// The change wake on Linux: one inotify queue per thread that starts a wake,
// read by that thread's own loop together with its timers. Nothing runs on
// another thread. The queue is read without blocking whenever the loop looks
// for work, so a burst of events folds into one due wake; each name that an
// event carries goes through the caller's filter, and only a name of concern
// (or lost events) makes the wake due.
//
// A loop whose last reads found only names of no concern, and that has seen
// nothing of its own for a while, stops being told for a batch of a few
// milliseconds: it lets its watches go, and at the batch's end the filter
// hears that changes were lost, so that the cycle then looks at everything;
// while its directories keep changing (their times tell) it stays so, batch
// after batch, and a quiet batch has them watched again. A busy neighbour
// then costs it a bounded number of wakeups a second, and costs the
// neighbour nothing: the kernel walks every watch of a directory at each
// change made in it, at the cost of the process that made the change.
// Where the caller says a full look is not cheap (many requests in flight),
// the loop only reads its queue in batches instead. Its own next exchange
// waits at most one batch either way.
//
// A directory's watch goes with the directory (removed, renamed away,
// unmounted): the queue says so, the entry is marked as not held, and the
// next WatchDirectories (the scan timer's cycles call it) sets it again once
// a directory of that name is back. File systems whose changes made by other
// machines are never told (FUSE mounts such as sshfs, NFS, SMB, ...) are not
// watched at all: their waits keep their short polling. What a directory's
// file system is comes from what the moves keep of it (asked once, and
// again after a move's failure says the file system changed).
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "platform/platform.h"
#include "platform/unix/clock.h"
#include "platform/unix/filesystem.h"
#include "platform/unix/host.h"
#include "platform/unix/loop.h"
#include "platform/unix/syscalls.h"

namespace yx::plat {
namespace {

constexpr size_t kPathMax = kPathSize;
// Names that come: created or renamed in, and files written (a part its
// writer fills in place under its name, claimed while still empty, is told
// by its close under the claim's name). Names that go are not asked for:
// each of the many hosts that may watch one directory has every event
// queued for it by the process that made the change, at that process's
// cost. A name freed by the protocol's own moves (a mailbox taken in, a
// part claimed) is told by the private name the file comes in under.
constexpr uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF |
                           IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kNamed = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE;
constexpr size_t kLargestEvent = sizeof(struct inotify_event) + NAME_MAX + 1;
// Between two reads of a queue that brings only others' changes.
constexpr uint64_t kBatchNs = 40000000;
// How long after its last change of concern a loop still reads at once.
constexpr uint64_t kActiveNs = 100000000;
// After a quiet while, how long others' changes must keep coming before the
// loop takes them in batches: a peer's publish makes its temporary file a
// moment before the name of concern.
constexpr uint64_t kGraceNs = 5000000;
// A loop busy with exchanges of its own that others' changes keep waking
// (many hosts working in the same directories) reads its queue at most this
// often once that many reads in a row brought nothing of concern.
constexpr uint64_t kShortBatchNs = 1000000;
constexpr int kForeignStreak = 12;

// ---------------------------------------------------------------- state
// Each thread's wake (t_wake: its inotify queue, its watches, its procedure
// and filter, its batching), changed only by that thread, from its loop and
// the calls below; t_wakeGone once t_wake is destroyed at thread exit.
struct Watched {
  char path[kPathMax];
  int wd;  // -1 while not held
  // Why it is not held: 0 (not tried yet, or gone since), kUntold, or the
  // error of the last inotify_add_watch.
  int why;
  // Parked (no watch held, see Restamp): resting, and what the directory
  // was when last looked at.
  bool resting;
  dev_t dev;
  ino_t ino;
  struct timespec mtime, ctime;
};

constexpr int kUntold = -1;

struct WakeState {
  int fd = -1;
  WakeProc proc = nullptr;
  ChangeFilter filter = nullptr;
  void *context = nullptr;
  bool due = false;
  uint64_t dueSinceNs = 0;
  int startError = 0;  // of the last inotify_init1 that failed
  uint32_t serial = 0;
  Watched watched[kMaxWatchedDirs] = {};
  int count = 0;
  // The batching: the last change of concern (or PostWake, ChangeSerial),
  // and whether the last read brought changes, none of them of concern.
  uint64_t concernNs = 0;
  uint64_t lastReadNs = 0;
  bool foreignRead = false;
  uint64_t foreignSinceNs = 0;  // the first of the reads that found only others'
  uint64_t unparkedNs = 0;
  bool heldSleep = false;  // the last sleep left the queue unread for a batch
  int foreignStreak = 0;   // reads in a row that brought nothing of concern
  bool fullLookCheap = false;
  bool parked = false;  // the watches take no names until parkEndNs
  uint64_t parkEndNs = 0;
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

bool WdHeld(const WakeState &w, int wd) { return WdShared(w, wd, -1); }

void DropWd(WakeState &w, int wd) {
  for (int i = 0; i < w.count; ++i)
    if (w.watched[i].wd == wd) w.watched[i].wd = -1;
}

// Parked, a loop holds no watch at all: the kernel walks every watch of a
// directory for each change made in it, whatever their masks, so that each
// parked watch would still cost the neighbour at every change. Whether the
// directories still change comes from their identity and times (which move
// with every name that comes into a directory or goes), noted at the park
// and read again at each batch's end: true when none of them moved. One
// that cannot be read here (gone, or a path through a link) counts as
// quiet, so that the loop takes the names again (or finds the watch gone).
bool Restamp(WakeState &w) {
  bool same = true;
  for (int i = 0; i < w.count; ++i) {
    Watched &d = w.watched[i];
    if (!d.resting) continue;
    struct stat st {};
    if (unix_sys::Sys().lstat(d.path, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    same = same && st.st_dev == d.dev && st.st_ino == d.ino &&
           st.st_mtim.tv_sec == d.mtime.tv_sec && st.st_mtim.tv_nsec == d.mtime.tv_nsec &&
           st.st_ctim.tv_sec == d.ctime.tv_sec && st.st_ctim.tv_nsec == d.ctime.tv_nsec;
    d.dev = st.st_dev;
    d.ino = st.st_ino;
    d.mtime = st.st_mtim;
    d.ctime = st.st_ctim;
  }
  return same;
}

void Park(WakeState &w, uint64_t now) {
  for (int i = 0; i < w.count; ++i) {
    const int wd = w.watched[i].wd;
    if (wd < 0) continue;
    // Its IN_IGNORED names a watch no longer kept, which Drain passes by.
    unix_sys::Sys().inotify_rm_watch(w.fd, wd);
    for (int k = i; k < w.count; ++k) {
      Watched &d = w.watched[k];
      if (d.wd != wd) continue;
      d.wd = -1;
      d.resting = true;
    }
  }
  Restamp(w);  // after the watch went: a change from here on moves the times
  w.parked = true;
  w.parkEndNs = now + kBatchNs;
}

// Takes names again: each resting directory is watched afresh, under its
// name (a directory replaced meanwhile is watched as the new one). What came
// meanwhile was not told: the filter hears that changes were lost, and the
// wake is due, which is not a change of concern (the loop may park again at
// its next foreign read).
void Unpark(WakeState &w) {
  if (!w.parked) return;
  w.parked = false;
  for (int i = 0; i < w.count; ++i) {
    Watched &d = w.watched[i];
    if (!d.resting) continue;
    d.resting = false;
    d.wd = unix_sys::Sys().inotify_add_watch(w.fd, d.path, kMask);
    d.why = d.wd < 0 ? errno : 0;
    if (d.wd < 0) d.wd = -1;
  }
  w.foreignRead = false;
  w.unparkedNs = unix_clock::NowNs();
  if (w.filter != nullptr) w.filter(-1, nullptr, false, w.context);
  MarkDue(w);
}

// A parked batch's end. While the neighbour keeps changing the directories
// (their times moved during the batch), the loop stays parked for another
// batch and only looks at everything: taking names again would have the
// neighbour queue an event for it and wake it at every change, and each
// change of mask costs every process that changes the directory too (the
// kernel walks all watches of a directory to find one and to sum their
// masks). A batch in which no directory changed takes the names again.
void EndBatch(WakeState &w, uint64_t now) {
  if (!Restamp(w)) {
    w.parkEndNs = now + kBatchNs;
    if (w.filter != nullptr) w.filter(-1, nullptr, false, w.context);
    MarkDue(w);
    return;
  }
  Unpark(w);
}

// Reads every event queued now. A name of concern makes the wake due; so do
// lost events and a directory that went, whose watch is dropped.
void Drain(WakeState &w) {
  if (w.fd < 0) return;
  alignas(struct inotify_event) char buffer[16384];
  bool any = false, concern = false, lost = false;
  for (;;) {
    const ssize_t n = unix_sys::Sys().read(w.fd, buffer, sizeof buffer);
    if (n <= 0) break;  // EAGAIN: empty; anything else: nothing more to read now
    any = true;
    ++w.serial;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const auto *e = reinterpret_cast<const struct inotify_event *>(buffer + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event)) + e->len;
      if (at > n) break;  // never past what was read
      if (e->mask & IN_Q_OVERFLOW) {
        lost = true;
      } else if (e->mask & (IN_IGNORED | IN_UNMOUNT)) {
        // A watch let go here (parked, or its directory gone) tells nothing.
        if ((e->mask & IN_UNMOUNT) || WdHeld(w, e->wd)) lost = true;
        DropWd(w, e->wd);
      } else if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        // A directory moved away keeps its watch: let it go, the name is
        // watched afresh when a directory is there again.
        unix_sys::Sys().inotify_rm_watch(w.fd, e->wd);
        DropWd(w, e->wd);
        lost = true;
      } else if ((e->mask & kNamed) && e->len > 0 && e->name[e->len - 1] == '\0') {
        // Every name told here came: names that go are not asked for.
        for (int i = 0; i < w.count; ++i) {
          if (w.watched[i].wd != e->wd) continue;
          if (w.filter == nullptr || w.filter(i, e->name, false, w.context)) concern = true;
        }
      } else if (w.filter == nullptr) {
        concern = true;  // without a filter every change wakes
      }
    }
    // A read hands over every whole event that fits: one that left room for
    // the largest event emptied the queue, and another read would only find
    // it empty (what comes after is read by the next look or sleep).
    if (n <= static_cast<ssize_t>(sizeof buffer - kLargestEvent)) break;
  }
  if (lost && w.filter != nullptr) w.filter(-1, nullptr, false, w.context);
  const uint64_t now = unix_clock::NowNs();
  if (concern || lost) {
    MarkDue(w);
    w.concernNs = now;
    w.foreignRead = false;
    w.foreignStreak = 0;
  } else if (any) {
    // A run of foreign reads starts after a quiet batch, but not soon after
    // the loop was parked: the neighbour is still busy, most likely, and the
    // loop parks again at once.
    const bool quietBefore = !w.foreignRead || (!w.heldSleep && now - w.lastReadNs >= kBatchNs);
    if (quietBefore && now - w.unparkedNs > kBatchNs) w.foreignSinceNs = now;
    ++w.foreignStreak;
    w.foreignRead = true;
    w.lastReadNs = now;
  } else if (now - w.lastReadNs >= kBatchNs) {
    w.foreignRead = false;  // the neighbour went quiet: watch the queue again
  }
}

}  // namespace

namespace unix_watch {

bool Due(const uint64_t *cutoffNs) {
  WakeState *w = State();
  if (w == nullptr || w->proc == nullptr) return false;
  if (w->parked) {
    const uint64_t now = unix_clock::NowNs();
    if (now >= w->parkEndNs) EndBatch(*w, now);
  }
  // Parked, no watch is held: nothing comes into the queue.
  if (!w->parked) Drain(*w);
  return w->due && (cutoffNs == nullptr || w->dueSinceNs <= *cutoffNs);
}

void Run() {
  WakeState *w = State();
  if (w == nullptr || w->proc == nullptr) return;
  w->due = false;
  w->proc(w->context);
}

// What a sleep of the loop does about the queue: parks when a busy
// neighbour's changes call for it, and says whether to wait on the queue
// and until when at most (a batch's end).
bool PrepareSleep(WakeState &w, uint64_t now, uint64_t *deadlineNs) {
  bool poll = true;
  if (!w.parked && w.foreignRead && now - w.concernNs >= kActiveNs &&
      now - w.foreignSinceNs >= kGraceNs) {
    // Only others' changes of late: not told them for a batch, or where a
    // full look is dear, the queue is read at the batch's end.
    if (w.fullLookCheap) {
      Park(w, now);
      Drain(w);  // what came before the watches went, and their IN_IGNORED
      if (w.due) *deadlineNs = now;
    } else if (w.lastReadNs + kBatchNs > now) {
      poll = false;
      if (w.lastReadNs + kBatchNs < *deadlineNs) *deadlineNs = w.lastReadNs + kBatchNs;
    }
  }
  if (poll && w.foreignRead && w.foreignStreak >= kForeignStreak &&
      w.lastReadNs + kShortBatchNs > now && now - w.concernNs < kActiveNs) {
    poll = false;
    if (w.lastReadNs + kShortBatchNs < *deadlineNs) *deadlineNs = w.lastReadNs + kShortBatchNs;
  }
  w.heldSleep = !poll;
  if (!w.parked) return poll;
  // Nothing to wait for on the queue until the batch's end.
  if (w.parkEndNs < *deadlineNs) *deadlineNs = w.parkEndNs;
  return false;
}

bool SleepUntilNs(uint64_t deadlineNs) {
  WakeState *w = State();
  if (w == nullptr || w->proc == nullptr || w->fd < 0) return false;
  if (w->due) return true;
  const uint64_t now = unix_clock::NowNs();
  if (deadlineNs <= now) return true;
  const bool poll = PrepareSleep(*w, now, &deadlineNs);
  if (deadlineNs <= now) return true;
  if (!poll) {
    unix_clock::SleepUntilNs(deadlineNs);
    return true;
  }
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

int SleepDescriptor(bool *dueNow, uint64_t *deadlineNs) {
  *dueNow = false;
  WakeState *w = State();
  if (w == nullptr || w->proc == nullptr || w->fd < 0) return -1;
  *dueNow = w->due;
  if (w->due) return w->fd;
  return PrepareSleep(*w, unix_clock::NowNs(), deadlineNs) ? w->fd : -1;
}

}  // namespace unix_watch

unix_host::WatchState unix_host::WatchStateOf(const char *path) {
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
    if (d.wd >= 0 || d.resting) return WatchState::Held;
    if (d.why == kUntold) return WatchState::Untold;
    if (d.why == ENOSPC || d.why == ENOMEM) return WatchState::Limit;
    return WatchState::Failed;
  }
  return WatchState::Unknown;
}

bool StartChangeWake(WakeProc proc, ChangeFilter filter, void *context) {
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
  w->filter = filter;
  w->context = context;
  return true;
}

void StopChangeWake() {
  WakeState *w = State();
  if (w == nullptr) return;
  if (w->fd >= 0) unix_sys::Sys().close(w->fd);  // drops every watch with it
  w->fd = -1;
  w->proc = nullptr;
  w->filter = nullptr;
  w->context = nullptr;
  w->due = false;
  w->foreignRead = false;
  w->parked = false;
  w->count = 0;
  w->startError = 0;
}

void WatchDirectories(const char *const *paths, int count) {
  WakeState *w = State();
  if (w == nullptr || w->fd < 0) return;
  // The timer calls this at every cycle: the same list, every name held,
  // leaves the watches (and a parked loop) as they are. A watch that went
  // is dropped when its event is read, and the next call takes it up. A
  // directory that is not watched because its file system tells nothing
  // counts as held while that is what is known of it; once a move has
  // found its file system changed, it is looked at again.
  bool same = count == w->count;
  for (int i = 0; same && i < count; ++i) {
    const Watched &d = w->watched[i];
    same = paths[i] != nullptr && std::strcmp(d.path, paths[i]) == 0 &&
           (d.wd >= 0 || d.resting || (d.why == kUntold && unix_fs::KnownNetworkClient(d.path)));
  }
  if (same) return;
  Unpark(*w);
  Drain(*w);  // a watch that went is known as gone before it is kept
  Watched next[kMaxWatchedDirs] = {};
  int n = 0;
  // The caller names each path once; an empty or overlong one stays an
  // entry that is never watched, so that the indexes match the caller's.
  for (int i = 0; i < count && n < kMaxWatchedDirs; ++i, ++n) {
    next[n].wd = -1;
    next[n].why = 0;
    if (paths[i] == nullptr || std::strlen(paths[i]) >= kPathMax) continue;
    std::strcpy(next[n].path, paths[i]);
    for (int k = 0; k < w->count && *paths[i] != '\0'; ++k) {
      if (std::strcmp(w->watched[k].path, paths[i]) == 0 && w->watched[k].wd >= 0) {
        next[n].wd = w->watched[k].wd;
        next[n].why = w->watched[k].why;
        w->watched[k].wd = -1;  // moved over: not removed below
        break;
      }
    }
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
    if (d.wd >= 0 || d.path[0] == '\0') continue;
    if (unix_fs::NetworkClient(d.path)) {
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
  // Asked by a wait that sleeps on the directory's changes: told again.
  w->concernNs = unix_clock::NowNs();
  w->foreignStreak = 0;
  Unpark(*w);
  Drain(*w);
  for (int i = 0; i < w->count; ++i)
    if (w->watched[i].wd >= 0 && std::strcmp(w->watched[i].path, path) == 0) return true;
  return false;
}

void PostWake() {
  WakeState *w = State();
  if (w == nullptr || w->proc == nullptr) return;
  MarkDue(*w);
  w->concernNs = unix_clock::NowNs();
  Unpark(*w);
}

uint32_t ChangeSerial() {
  WakeState *w = State();
  if (w == nullptr) return 0;
  // A wait sleeps on any change: it is told at once, not in batches.
  w->concernNs = unix_clock::NowNs();
  w->foreignStreak = 0;
  Unpark(*w);
  Drain(*w);
  return w->serial;
}

void SetFullLookCheap(bool cheap) {
  WakeState *w = State();
  if (w != nullptr) w->fullLookCheap = cheap;
}

}  // namespace yx::plat
