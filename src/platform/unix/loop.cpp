// The per-thread message loop: a quit flag standing for the posted quit
// message, and the thread's timers. As on Windows, a timer produces a
// message only when it is due and nothing is posted; when its message is
// taken its next due time is one period after the due time it had, or one
// period from now when that has passed already, so ticks missed while a
// procedure runs are not made up for later. Due times are kept to the
// nanosecond: rounded to milliseconds, every process's timers would fire
// on the same millisecond boundaries, and two peers scanning in lockstep
// miss each other's files by a whole period.
#include <poll.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <vector>

#include "platform/platform.h"
#include "platform/unix/clock.h"
#include "platform/unix/host.h"
#include "platform/unix/loop.h"
#include "platform/unix/syscalls.h"

namespace yx::plat {
namespace {

// ---------------------------------------------------------------- state
// Each thread's own loop (t_loop: its timers and its quit), changed only by
// that thread; and the process's one counter of thread timer ids below,
// atomic because every thread draws from it without a lock.
struct TimerRecord {
  uint32_t id;
  Window window;    // null for a thread timer
  TimerProc proc;   // thread timers only
  void *context;
  uint64_t periodNs;  // at least 1 ms
  uint64_t dueNs;     // unix_clock::NowNs() reading at which it is due
  uint64_t order;     // creation order, breaks ties between equal due times
};

// Set when the thread's loop is destroyed at thread (or process) exit, so
// that a late call from another destructor finds no timers instead of a
// destroyed vector. Trivially destructible, so it outlives the loop.
thread_local bool t_loopGone = false;

struct HostDescriptor {
  int fd;
  unix_host::DescriptorProc proc;
  void *context;
};

struct ThreadLoop {
  std::vector<TimerRecord> timers;
  HostDescriptor descriptors[unix_host::kMaxDescriptors] = {};
  int descriptorCount = 0;
  // Which descriptor a readable one is looked for from first, so that one
  // that stays readable never starves the others.
  int nextDescriptor = 0;
  uint64_t nextOrder = 0;
  bool quitPending = false;
  int32_t quitCode = 0;
  // The last message was a change wake: a due timer goes next, so that
  // wakes that keep coming never starve the timers.
  bool lastWasWake = false;
  ~ThreadLoop() { t_loopGone = true; }
};

thread_local ThreadLoop t_loop;

// Thread timer ids come from one counter for the whole process, so an id of
// another thread's timer never names a timer of this one.
std::atomic<uint32_t> g_nextThreadTimerId{1};

uint64_t PeriodNs(uint32_t periodMs) {
  return static_cast<uint64_t>(periodMs == 0 ? 1 : periodMs) * 1000000u;
}

TimerRecord *FindTimer(Window window, uint32_t id) {
  if (t_loopGone) return nullptr;
  for (TimerRecord &t : t_loop.timers)
    if (t.window == window && t.id == id) return &t;
  return nullptr;
}

bool RemoveTimer(Window window, uint32_t id) {
  if (t_loopGone) return false;
  auto &timers = t_loop.timers;
  for (auto it = timers.begin(); it != timers.end(); ++it) {
    if (it->window == window && it->id == id) {
      timers.erase(it);
      return true;
    }
  }
  return false;
}

bool AddTimer(Window window, uint32_t id, TimerProc proc, void *context, uint32_t periodMs) {
  if (t_loopGone) return false;
  const uint64_t period = PeriodNs(periodMs);
  TimerRecord record{id,     window, proc, context, period, unix_clock::NowNs() + period,
                     t_loop.nextOrder++};
  try {
    t_loop.timers.push_back(record);
  } catch (...) {
    return false;
  }
  return true;
}

// Runs the procedure of one readable host descriptor; false when none is.
// Looked at only when nothing else is due, so a loop with no descriptors
// of the host's costs nothing more.
bool RunReadableDescriptor(ThreadLoop &loop) {
  const int n = loop.descriptorCount;
  if (n == 0) return false;
  struct pollfd polls[unix_host::kMaxDescriptors] = {};
  for (int i = 0; i < n; ++i) {
    polls[i].fd = loop.descriptors[i].fd;
    polls[i].events = POLLIN;
  }
  const struct timespec now {};
  if (unix_sys::Sys().ppoll(polls, static_cast<nfds_t>(n), &now, nullptr) <= 0) return false;
  for (int k = 0; k < n; ++k) {
    const int i = (loop.nextDescriptor + k) % n;
    if ((polls[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
    loop.nextDescriptor = (i + 1) % n;
    // A copy: the procedure may drop or add descriptors.
    const HostDescriptor d = loop.descriptors[i];
    d.proc(d.fd, d.context);
    return true;
  }
  return false;
}

// Sleeps on the host's descriptors and the change wake's queue together.
void SleepOnDescriptors(const ThreadLoop &loop, uint64_t deadlineNs) {
  struct pollfd polls[unix_host::kMaxDescriptors + 1] = {};
  int n = 0;
  for (int i = 0; i < loop.descriptorCount; ++i) {
    polls[n].fd = loop.descriptors[i].fd;
    polls[n++].events = POLLIN;
  }
  bool wakeDue = false;
  const int wakeFd = unix_watch::SleepDescriptor(&wakeDue, &deadlineNs);
  if (wakeDue) return;
  if (wakeFd >= 0) {
    polls[n].fd = wakeFd;
    polls[n++].events = POLLIN;
  }
  const uint64_t now = unix_clock::NowNs();
  if (deadlineNs <= now) return;
  const uint64_t left = deadlineNs - now;
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(left / 1000000000u);
  ts.tv_nsec = static_cast<long>(left % 1000000000u);
  // An interruption or a failure simply ends the sleep early.
  unix_sys::Sys().ppoll(polls, static_cast<nfds_t>(n), &ts, nullptr);
}

}  // namespace

namespace unix_loop {

Pump PumpNext(const uint64_t *cutoffNs, int32_t *quitCode) {
  if (t_loopGone) return Pump::Empty;
  ThreadLoop &loop = t_loop;
  if (loop.quitPending) {
    loop.quitPending = false;
    if (quitCode != nullptr) *quitCode = loop.quitCode;
    return Pump::Quit;
  }
  uint64_t now = unix_clock::NowNs();
  uint64_t limit = now;
  if (cutoffNs != nullptr && *cutoffNs < limit) limit = *cutoffNs;
  TimerRecord *due = nullptr;
  for (TimerRecord &t : loop.timers) {
    if (t.dueNs > limit) continue;
    if (due == nullptr || t.dueNs < due->dueNs || (t.dueNs == due->dueNs && t.order < due->order))
      due = &t;
  }
  // A change wake is a posted message: before the timers, but taking turns
  // with a due one.
  if ((due == nullptr || !loop.lastWasWake) && unix_watch::Due(cutoffNs)) {
    loop.lastWasWake = true;
    unix_watch::Run();
    return Pump::Dispatched;
  }
  loop.lastWasWake = false;
  if (due == nullptr) return RunReadableDescriptor(loop) ? Pump::Dispatched : Pump::Empty;
  // Keep the cadence; a timer late by a period or more starts afresh.
  due->dueNs += due->periodNs;
  if (due->dueNs <= now) due->dueNs = now + due->periodNs;
  // Copies: the procedure may kill or add timers, which moves the records.
  const uint32_t id = due->id;
  const Window window = due->window;
  const TimerProc proc = due->proc;
  void *const context = due->context;
  if (window == nullptr) {
    proc(id, context);
  } else {
    unix_dialog::Deliver(window, kWmTimer, id, 0);
  }
  return Pump::Dispatched;
}

void KillWindowTimers(Window window) {
  if (window == nullptr || t_loopGone) return;
  auto &timers = t_loop.timers;
  for (size_t i = 0; i < timers.size();) {
    if (timers[i].window == window)
      timers.erase(timers.begin() + static_cast<std::ptrdiff_t>(i));
    else
      ++i;
  }
}

}  // namespace unix_loop

uint32_t SetThreadTimer(uint32_t periodMs, TimerProc proc, void *context) {
  if (proc == nullptr) return 0;
  uint32_t id = 0;
  do {
    id = g_nextThreadTimerId.fetch_add(1, std::memory_order_relaxed);
  } while (id == 0 || FindTimer(nullptr, id) != nullptr);
  return AddTimer(nullptr, id, proc, context, periodMs) ? id : 0;
}

bool KillThreadTimer(uint32_t timerId) {
  if (timerId == 0) return false;
  return RemoveTimer(nullptr, timerId);
}

uint32_t SetWindowTimer(Window window, uint32_t id, uint32_t periodMs) {
  if (id == 0 || !unix_dialog::AcceptsTimers(window)) return 0;
  // Setting an existing timer again restarts it with the new period.
  if (TimerRecord *t = FindTimer(window, id)) {
    t->periodNs = PeriodNs(periodMs);
    t->dueNs = unix_clock::NowNs() + t->periodNs;
    return id;
  }
  return AddTimer(window, id, nullptr, nullptr, periodMs) ? id : 0;
}

bool KillWindowTimer(Window window, uint32_t id) {
  if (window == nullptr) return false;
  return RemoveTimer(window, id);
}

Pump PumpOne() { return unix_loop::PumpNext(nullptr, nullptr); }

void unix_loop::WaitUntilNs(uint64_t deadlineNs) {
  if (t_loopGone) return;
  const ThreadLoop &loop = t_loop;
  if (loop.quitPending) return;
  for (const TimerRecord &t : loop.timers)
    if (t.dueNs < deadlineNs) deadlineNs = t.dueNs;
  if (deadlineNs <= unix_clock::NowNs()) return;
  if (loop.descriptorCount > 0) return SleepOnDescriptors(loop, deadlineNs);
  if (unix_watch::SleepUntilNs(deadlineNs)) return;
  unix_clock::SleepUntilNs(deadlineNs);
}

void WaitForMessage(uint32_t maxMs) {
  unix_loop::WaitUntilNs(unix_clock::NowNs() + static_cast<uint64_t>(maxMs) * 1000000u);
}

namespace unix_host {

void PostQuit(int32_t exitCode) {
  if (t_loopGone) return;
  t_loop.quitPending = true;
  t_loop.quitCode = exitCode;
}

bool WaitOnDescriptor(int fd, DescriptorProc proc, void *context) {
  if (t_loopGone || fd < 0) return false;
  ThreadLoop &loop = t_loop;
  for (int i = 0; i < loop.descriptorCount; ++i) {
    if (loop.descriptors[i].fd != fd) continue;
    if (proc != nullptr) {
      loop.descriptors[i] = {fd, proc, context};
    } else {
      for (int k = i + 1; k < loop.descriptorCount; ++k) loop.descriptors[k - 1] = loop.descriptors[k];
      --loop.descriptorCount;
      loop.nextDescriptor = 0;
    }
    return true;
  }
  if (proc == nullptr) return true;
  if (loop.descriptorCount == kMaxDescriptors) return false;
  loop.descriptors[loop.descriptorCount++] = {fd, proc, context};
  return true;
}

int32_t RunFor(uint32_t milliseconds, bool onceDispatched) {
  const uint64_t end = unix_clock::NowNs() + static_cast<uint64_t>(milliseconds) * 1000000u;
  for (;;) {
    // One pass: what is due now, each timer once, so a timer whose
    // procedure outlasts its period cannot hold the pass forever.
    const uint64_t cutoff = unix_clock::NowNs();
    bool dispatched = false;
    for (;;) {
      Pump p = unix_loop::PumpNext(&cutoff, nullptr);
      if (p == Pump::Quit) return 0;
      if (p == Pump::Empty) break;
      dispatched = true;
    }
    if ((onceDispatched && dispatched) || unix_clock::NowNs() >= end) return 1;
    unix_loop::WaitUntilNs(end);
  }
}

int32_t RunUntilQuit() {
  for (;;) {
    int32_t code = 0;
    Pump p = unix_loop::PumpNext(nullptr, &code);
    if (p == Pump::Quit) return code;
    if (p == Pump::Empty) WaitForMessage(UINT32_MAX);
  }
}

}  // namespace unix_host

}  // namespace yx::plat
