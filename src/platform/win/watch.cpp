// The change wake on Windows: one directory handle per watched directory,
// read by ReadDirectoryChangesW (which names each file changed, on local
// disks and SMB shares alike) and waited on by one watcher thread. The
// thread touches nothing but its handles and the few fields below that it
// shares, under a lock, with the host's thread: it queues the names and
// posts a message to a message-only window made on the host's thread, whose
// procedure puts each name through the caller's filter and runs the wake
// there, from the host's own loop. Changes that come while that message
// waits fold into it. An overflow of the system's buffer (a read that
// completes empty, or ERROR_NOTIFY_ENUM_DIR) or of the queue of names tells
// the filter that changes were lost.
//
// While the host's last wakes found nothing of concern, the thread posts at
// most once a batch (kBatchMs): a busy neighbour costs the host that many
// wakeups a second.
//
// The thread holds a reference on the module that contains it and leaves
// through FreeLibraryAndExitThread: a host that unloads the library without
// destroying its communicators keeps the code of the thread and of the window
// procedure mapped until the process ends. The thread is joined by
// StopChangeWake (the last YxCommDestroy), never at unload.
#include <atomic>
#include <cstring>

#include "platform/win/host.h"
#include "platform/win/win.h"

namespace yx::plat {
namespace {

constexpr UINT kWakeMessage = WM_APP + 0x59;
constexpr UINT_PTR kDeferTimer = 1;
constexpr size_t kPathMax = kPathSize;
constexpr DWORD kAckWaitMs = 2000;
// How often a directory that could not be watched (not there yet, no
// access) is tried again while the list stays the same.
constexpr DWORD kUnheldRetryMs = 500;
// How often the watcher looks whether its directories are still the ones it
// watches: a directory removed or replaced by another tells no change in
// itself on every system.
constexpr DWORD kProbeMs = 1000;
// Between two posts while the host's wakes find nothing of concern, and how
// long after its last change of concern the host is still woken at once.
constexpr DWORD kBatchMs = 20;
constexpr DWORD kActiveMs = 200;
// Names queued between two wakes; more are told as lost changes.
constexpr int kQueueMax = 256;
// One read's buffer (SMB takes at most 64 KiB).
constexpr DWORD kBufferBytes = 8192;
const char kClassName[] = "YxCommChangeWake";
// Created, renamed into, or written (a part written in place under its
// final name).
constexpr DWORD kNotify = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE;

// ---------------------------------------------------------------- state
// One wake per process, in three parts: what the watcher thread and the
// host's thread share (g_shared under its lock, and the atomics beside it);
// the host thread's own side (the window, the watcher's handles, the
// procedure and filter, the batching, the list last sent); and the
// watcher's slots (g_slots, below), which only the watcher touches.
struct Named {
  int index;
  bool gone;  // renamed away
  char name[kPathMax];
};

// What the host's thread and the watcher share, under `lock`.
struct Shared {
  CRITICAL_SECTION lock;
  char paths[kMaxWatchedDirs][kPathMax];
  bool held[kMaxWatchedDirs];
  int count;
  bool listChanged;
  bool stop;
  Named queue[kQueueMax];
  int queued;
  bool lost;
};
Shared g_shared;
std::atomic<bool> g_sharedReady{false};
std::atomic<bool> g_watchLost{false};  // a watch went: the next WatchDirectories sets it again
std::atomic<bool> g_posted{false};     // a wake message is on its way
std::atomic<uint32_t> g_serial{0};
std::atomic<DWORD> g_holdUntil{0};     // tick before which the watcher does not post
std::atomic<bool> g_holding{false};

// Host thread only.
HWND g_window = nullptr;
HANDLE g_thread = nullptr;
HANDLE g_control = nullptr;  // auto-reset: a new list, or stop
HANDLE g_ack = nullptr;      // auto-reset: the watcher took the list
WakeProc g_proc = nullptr;
ChangeFilter g_filter = nullptr;
void *g_context = nullptr;
bool g_asked = false;        // a PostWake is due
DWORD g_concernTick = 0;     // the last change of concern, PostWake or ChangeSerial
char g_sent[kMaxWatchedDirs][kPathMax];
int g_sentCount = -1;
DWORD g_unheldTriedAt = 0;  // when the list was last sent again for one
Named g_taken[kQueueMax];    // the queue as the host took it

void InitShared() {
  bool expected = false;
  if (g_sharedReady.load()) return;
  ::InitializeCriticalSection(&g_shared.lock);
  g_sharedReady.compare_exchange_strong(expected, true);
}

// ---------------------------------------------------------------- watcher thread

struct Identity {
  DWORD volume = 0, high = 0, low = 0;
  bool known = false;
};

Identity IdentityOf(const char *path) {
  Identity id;
  HANDLE h = ::CreateFileA(path, FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return id;
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h, &info)) {
    id.volume = info.dwVolumeSerialNumber;
    id.high = info.nFileIndexHigh;
    id.low = info.nFileIndexLow;
    id.known = true;
  }
  ::CloseHandle(h);
  return id;
}

bool SameDirectory(const Identity &a, const Identity &b) {
  return a.known && b.known && a.volume == b.volume && a.high == b.high && a.low == b.low;
}

// A directory's handle with its read under way; it stays in its slot when
// its entry moves, since the system writes into the slot's buffer.
struct Slot {
  HANDLE dir = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;
  OVERLAPPED overlapped;
  alignas(DWORD) BYTE buffer[kBufferBytes];
};
Slot g_slots[kMaxWatchedDirs];  // watcher thread only

struct Entry {
  char path[kPathMax];
  int slot;   // -1: none of its own
  int alias;  // index of the entry whose slot it shares, or -1
  Identity id;
};

void Post() {
  if (!g_posted.exchange(true)) {
    if (!::PostMessageA(g_window, kWakeMessage, 0, 0)) g_posted.store(false);
  }
}

bool Arm(Slot &s) {
  std::memset(&s.overlapped, 0, sizeof s.overlapped);
  s.overlapped.hEvent = s.event;
  return ::ReadDirectoryChangesW(s.dir, s.buffer, kBufferBytes, FALSE, kNotify, nullptr,
                                 &s.overlapped, nullptr) != 0;
}

void CloseSlot(Slot &s) {
  if (s.dir == INVALID_HANDLE_VALUE) return;
  ::CancelIo(s.dir);
  DWORD bytes = 0;
  ::GetOverlappedResult(s.dir, &s.overlapped, &bytes, TRUE);  // the buffer is ours again
  ::CloseHandle(s.dir);
  s.dir = INVALID_HANDLE_VALUE;
}

int OpenSlot(const char *path) {
  for (int k = 0; k < kMaxWatchedDirs; ++k) {
    Slot &s = g_slots[k];
    if (s.dir != INVALID_HANDLE_VALUE) continue;
    if (s.event == nullptr) s.event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (s.event == nullptr) return -1;
    s.dir = ::CreateFileA(path, FILE_LIST_DIRECTORY,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                          nullptr);
    if (s.dir == INVALID_HANDLE_VALUE) return -1;
    ::ResetEvent(s.event);
    if (!Arm(s)) {  // a file system that tells no changes: polled
      ::CloseHandle(s.dir);
      s.dir = INVALID_HANDLE_VALUE;
      return -1;
    }
    return k;
  }
  return -1;
}

// Under the lock.
void QueueLocked(int index, const char *name, bool gone) {
  if (g_shared.queued == kQueueMax) {
    g_shared.lost = true;
    return;
  }
  Named &n = g_shared.queue[g_shared.queued++];
  n.index = index;
  n.gone = gone;
  std::strcpy(n.name, name);
}

// Makes the entries match the list the host sent (under the lock).
void Rebuild(Entry *entries, int *count) {
  Entry next[kMaxWatchedDirs];
  const int n = g_shared.count;
  for (int i = 0; i < n; ++i) {
    std::memcpy(next[i].path, g_shared.paths[i], kPathMax);
    next[i].slot = -1;
    next[i].alias = -1;
    for (int k = 0; k < *count; ++k) {
      if (entries[k].slot >= 0 && next[i].path[0] != '\0' &&
          std::strcmp(entries[k].path, next[i].path) == 0) {
        next[i].slot = entries[k].slot;
        next[i].id = entries[k].id;
        entries[k].slot = -1;  // moved over
        break;
      }
    }
  }
  for (int k = 0; k < *count; ++k)
    if (entries[k].slot >= 0) CloseSlot(g_slots[entries[k].slot]);
  // New names: one handle per directory, however it is named.
  for (int i = 0; i < n; ++i) {
    if (next[i].slot >= 0 || next[i].path[0] == '\0') continue;
    next[i].id = IdentityOf(next[i].path);
    for (int k = 0; k < n && next[i].alias < 0; ++k)
      if (k != i && next[k].slot >= 0 && SameDirectory(next[i].id, next[k].id)) next[i].alias = k;
    if (next[i].alias >= 0 || !next[i].id.known) continue;
    next[i].slot = OpenSlot(next[i].path);
  }
  for (int i = 0; i < n; ++i) {
    const bool own = next[i].slot >= 0;
    g_shared.held[i] = own || (next[i].alias >= 0 && next[next[i].alias].slot >= 0);
  }
  std::memcpy(entries, next, sizeof(Entry) * size_t(n));
  *count = n;
  // Queued names speak of the old list's indexes.
  if (g_shared.queued > 0) g_shared.lost = true;
  g_shared.queued = 0;
}

void Drop(Entry *entries, int count, int index) {
  CloseSlot(g_slots[entries[index].slot]);
  entries[index].slot = -1;
  ::EnterCriticalSection(&g_shared.lock);
  for (int i = 0; i < count && i < g_shared.count; ++i)
    if (i == index || entries[i].alias == index) g_shared.held[i] = false;
  g_shared.lost = true;  // the cycle then finds the directory gone, or new
  ::LeaveCriticalSection(&g_shared.lock);
  g_watchLost.store(true);
}

// Queues the names one completed read told, for the entry and its aliases.
// False when the directory's handle failed.
bool Collect(Entry *entries, int count, int index) {
  Slot &s = g_slots[entries[index].slot];
  DWORD bytes = 0;
  const bool ok = ::GetOverlappedResult(s.dir, &s.overlapped, &bytes, FALSE) != 0;
  const DWORD error = ok ? 0 : ::GetLastError();
  g_serial.fetch_add(1);
  ::EnterCriticalSection(&g_shared.lock);
  if (!ok || bytes == 0) {
    g_shared.lost = true;  // ERROR_NOTIFY_ENUM_DIR or an empty read: the buffer overflowed
  } else {
    for (DWORD at = 0;;) {
      const auto *info = reinterpret_cast<const FILE_NOTIFY_INFORMATION *>(s.buffer + at);
      const DWORD action = info->Action;
      if (action == FILE_ACTION_ADDED || action == FILE_ACTION_RENAMED_NEW_NAME ||
          action == FILE_ACTION_MODIFIED || action == FILE_ACTION_RENAMED_OLD_NAME) {
        char name[kPathMax];
        const int n = ::WideCharToMultiByte(CP_ACP, 0, info->FileName,
                                            int(info->FileNameLength / sizeof(WCHAR)), name,
                                            int(sizeof name - 1), nullptr, nullptr);
        if (n > 0) {
          name[n] = '\0';
          for (int i = 0; i < count; ++i)
            if (i == index || entries[i].alias == index)
              QueueLocked(i, name, action == FILE_ACTION_RENAMED_OLD_NAME);
        } else {
          g_shared.lost = true;  // a name that does not fit: told as lost
        }
      }
      if (info->NextEntryOffset == 0) break;
      at += info->NextEntryOffset;
      if (at + sizeof(FILE_NOTIFY_INFORMATION) > bytes) break;  // never past what was read
    }
  }
  ::LeaveCriticalSection(&g_shared.lock);
  return ok || error == ERROR_NOTIFY_ENUM_DIR;
}

DWORD WINAPI WatcherMain(LPVOID module) {
  Entry entries[kMaxWatchedDirs];
  int count = 0;
  bool postDue = false;  // changes were queued and their post is held back
  DWORD lastProbe = ::GetTickCount();
  for (;;) {
    HANDLE handles[1 + kMaxWatchedDirs];
    int owner[1 + kMaxWatchedDirs];
    DWORD n = 0;
    handles[n++] = g_control;
    for (int i = 0; i < count; ++i) {
      if (entries[i].slot < 0) continue;
      owner[n] = i;
      handles[n++] = g_slots[entries[i].slot].event;
    }
    DWORD timeout = n > 1 ? kProbeMs : INFINITE;
    if (postDue) {
      const DWORD left = g_holdUntil.load() - ::GetTickCount();
      if (!g_holding.load() || int32_t(left) <= 0) {
        Post();
        postDue = false;
      } else if (left < timeout) {
        timeout = left;
      }
    }
    const DWORD r = ::WaitForMultipleObjects(n, handles, FALSE, timeout);
    if (r == WAIT_TIMEOUT) {
      if (::GetTickCount() - lastProbe < kProbeMs) continue;
      lastProbe = ::GetTickCount();
      bool lost = false;
      for (int i = 0; i < count; ++i) {
        if (entries[i].slot < 0) continue;
        if (SameDirectory(IdentityOf(entries[i].path), entries[i].id)) continue;
        Drop(entries, count, i);
        lost = true;
      }
      if (lost) Post();
      continue;
    }
    if (r == WAIT_OBJECT_0) {
      ::EnterCriticalSection(&g_shared.lock);
      const bool stop = g_shared.stop;
      if (!stop && g_shared.listChanged) {
        g_shared.listChanged = false;
        Rebuild(entries, &count);
      }
      ::LeaveCriticalSection(&g_shared.lock);
      ::SetEvent(g_ack);
      if (stop) break;
      continue;
    }
    if (r > WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + n) {
      const int i = owner[r - WAIT_OBJECT_0];
      Slot &s = g_slots[entries[i].slot];
      ::ResetEvent(s.event);
      const bool held = Collect(entries, count, i);
      // Armed again before the wake is posted: the cycle that the wake runs
      // sees every change made before this point, the next read every one
      // after. A directory that cannot be read again (it went) is let go, so
      // that a new directory of that name can be made and watched.
      if (!held || !Arm(s)) Drop(entries, count, i);
      postDue = true;
      continue;
    }
    // A handle went bad under the wait: drop every watch, the host sets
    // them again; a sleep keeps a wait that keeps failing from spinning.
    for (int i = 0; i < count; ++i)
      if (entries[i].slot >= 0) Drop(entries, count, i);
    ::Sleep(100);
  }
  for (int i = 0; i < count; ++i)
    if (entries[i].slot >= 0) CloseSlot(g_slots[entries[i].slot]);
  ::FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
  return 0;
}

// ---------------------------------------------------------------- host thread

// Puts the names queued since the last wake through the filter; runs the
// wake when one is of concern, changes were lost, or a PostWake asked.
void RunWake() {
  g_posted.store(false);
  if (g_proc == nullptr) return;
  int taken = 0;
  bool lost = false;
  if (g_sharedReady.load()) {
    ::EnterCriticalSection(&g_shared.lock);
    taken = g_shared.queued;
    std::memcpy(g_taken, g_shared.queue, sizeof(Named) * size_t(taken));
    g_shared.queued = 0;
    lost = g_shared.lost;
    g_shared.lost = false;
    ::LeaveCriticalSection(&g_shared.lock);
  }
  bool concern = g_asked || lost || g_filter == nullptr;
  g_asked = false;
  if (g_filter != nullptr) {
    for (int i = 0; i < taken; ++i)
      if (g_filter(g_taken[i].index, g_taken[i].name, g_taken[i].gone, g_context)) concern = true;
    if (lost) g_filter(-1, nullptr, false, g_context);
  }
  const DWORD now = ::GetTickCount();
  if (concern) {
    g_concernTick = now;
    g_holding.store(false);
  } else if (now - g_concernTick >= kActiveMs) {
    // Only others' changes of late: the watcher posts at most once a batch.
    g_holdUntil.store(now + kBatchMs);
    g_holding.store(true);
  }
  if (concern) g_proc(g_context);
}

LRESULT CALLBACK WakeWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kWakeMessage) {
    RunWake();
    return 0;
  }
  if (message == WM_TIMER && wParam == kDeferTimer) {
    ::KillTimer(window, kDeferTimer);
    RunWake();
    return 0;
  }
  return ::DefWindowProcA(window, message, wParam, lParam);
}

HMODULE ThisModule() {
  HMODULE module = nullptr;
  ::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&WakeWindowProc), &module);
  return module;
}

bool MakeWindow() {
  HINSTANCE instance = ThisModule();
  WNDCLASSA cls{};
  cls.lpfnWndProc = WakeWindowProc;
  cls.hInstance = instance;
  cls.lpszClassName = kClassName;
  if (!::RegisterClassA(&cls) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
  g_window = ::CreateWindowExA(0, kClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance,
                               nullptr);
  return g_window != nullptr;
}

bool StartThread() {
  HMODULE held = nullptr;
  // The thread's own reference on the module, given back as it exits.
  if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCSTR>(&WatcherMain), &held))
    return false;
  g_control = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
  g_ack = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (g_control != nullptr && g_ack != nullptr)
    g_thread = ::CreateThread(nullptr, 64 * 1024, WatcherMain, held, 0, nullptr);
  if (g_thread != nullptr) return true;
  ::FreeLibrary(held);
  if (g_control) ::CloseHandle(g_control);
  if (g_ack) ::CloseHandle(g_ack);
  g_control = g_ack = nullptr;
  return false;
}

}  // namespace

bool StartChangeWake(WakeProc proc, ChangeFilter filter, void *context) {
  if (proc == nullptr) return false;
  InitShared();
  if (g_window == nullptr && !MakeWindow()) return false;
  if (g_thread == nullptr) {
    ::EnterCriticalSection(&g_shared.lock);
    g_shared.count = 0;
    g_shared.listChanged = false;
    g_shared.stop = false;
    g_shared.queued = 0;
    g_shared.lost = false;
    ::LeaveCriticalSection(&g_shared.lock);
    g_sentCount = -1;
    if (!StartThread()) {
      ::DestroyWindow(g_window);
      g_window = nullptr;
      return false;
    }
  }
  g_proc = proc;
  g_filter = filter;
  g_context = context;
  return true;
}

void StopChangeWake() {
  if (g_thread != nullptr) {
    ::EnterCriticalSection(&g_shared.lock);
    g_shared.stop = true;
    ::LeaveCriticalSection(&g_shared.lock);
    ::SetEvent(g_control);
    ::WaitForSingleObject(g_thread, INFINITE);
    ::CloseHandle(g_thread);
    ::CloseHandle(g_control);
    ::CloseHandle(g_ack);
    g_thread = g_control = g_ack = nullptr;
  }
  if (g_window != nullptr) ::DestroyWindow(g_window);  // a queued wake goes with it
  g_window = nullptr;
  g_proc = nullptr;
  g_filter = nullptr;
  g_context = nullptr;
  g_asked = false;
  g_holding.store(false);
  g_posted.store(false);
  g_sentCount = -1;
}

// Whether a directory of the list sent is not watched and is due to be
// tried again: one that was missing when the list came is watched once it
// is made, with no change of the list to tell of it.
bool UnheldRetryDue(int n) {
  const DWORD now = ::GetTickCount();
  if (now - g_unheldTriedAt < kUnheldRetryMs) return false;
  bool unheld = false;
  ::EnterCriticalSection(&g_shared.lock);
  for (int i = 0; i < n && i < g_shared.count && !unheld; ++i)
    unheld = g_shared.paths[i][0] != '\0' && !g_shared.held[i];
  ::LeaveCriticalSection(&g_shared.lock);
  if (unheld) g_unheldTriedAt = now;
  return unheld;
}

void WatchDirectories(const char *const *paths, int count) {
  if (g_thread == nullptr) return;
  char list[kMaxWatchedDirs][kPathMax] = {};  // copied whole below
  int n = 0;
  // The caller names each path once; an empty or overlong one stays an
  // entry that is never watched, so that the indexes match the caller's.
  for (int i = 0; i < count && n < kMaxWatchedDirs; ++i, ++n) {
    list[n][0] = '\0';
    if (paths[i] != nullptr && std::strlen(paths[i]) < kPathMax) std::strcpy(list[n], paths[i]);
  }
  // The same list and no watch lost: nothing to do (the timer calls this
  // at every cycle).
  bool same = n == g_sentCount;
  for (int i = 0; same && i < n; ++i) same = std::strcmp(list[i], g_sent[i]) == 0;
  if (same && !g_watchLost.exchange(false) && !UnheldRetryDue(n)) return;
  std::memcpy(g_sent, list, sizeof list);
  g_sentCount = n;
  ::EnterCriticalSection(&g_shared.lock);
  std::memcpy(g_shared.paths, list, sizeof list);
  for (int i = 0; i < n; ++i) g_shared.held[i] = false;
  g_shared.count = n;
  g_shared.listChanged = true;
  ::LeaveCriticalSection(&g_shared.lock);
  ::SetEvent(g_control);
  // Short: the watcher only opens handles. Past it the list counts as sent.
  ::WaitForSingleObject(g_ack, kAckWaitMs);
}

bool IsWatched(const char *path) {
  return win_host::WatchStateOf(path) == win_host::WatchState::Held;
}

void PostWake() {
  if (g_window == nullptr || g_proc == nullptr) return;
  g_asked = true;
  if (g_posted.exchange(true)) return;  // folds into the one on its way
  // A posted message comes before input, paint and timers: wakes that keep
  // asking for the next one would starve them. When any of those waits, the
  // wake comes by a short timer of its own, after them.
  if (HIWORD(::GetQueueStatus(QS_INPUT | QS_PAINT | QS_TIMER)) != 0) {
    if (::SetTimer(g_window, kDeferTimer, USER_TIMER_MINIMUM, nullptr) != 0) return;
  }
  if (!::PostMessageA(g_window, kWakeMessage, 0, 0)) g_posted.store(false);
}

// A handle keeps what it was told while no read is armed, at the changer's
// cost all the same: batches are all this backend does.
void SetFullLookCheap(bool /*cheap*/) {}

uint32_t ChangeSerial() {
  // A wait sleeps on any change: the host is woken at once, not in batches.
  g_concernTick = ::GetTickCount();
  g_holding.store(false);
  return g_serial.load();
}

}  // namespace yx::plat

namespace yx::plat {

win_host::WatchState win_host::WatchStateOf(const char *path) {
  if (g_thread == nullptr || path == nullptr) return WatchState::Off;
  WatchState state = WatchState::Unknown;
  ::EnterCriticalSection(&g_shared.lock);
  for (int i = 0; i < g_shared.count; ++i)
    if (std::strcmp(g_shared.paths[i], path) == 0)
      state = g_shared.held[i] ? WatchState::Held : WatchState::Failed;
  ::LeaveCriticalSection(&g_shared.lock);
  return state;
}

}  // namespace yx::plat
