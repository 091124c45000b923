// The change wake on Windows: one change-notification handle per watched
// directory, waited on by one watcher thread. The thread touches nothing but
// its handles and the few fields below that it shares, under a lock, with the
// host's thread: it only posts a message to a message-only window made on the
// host's thread, whose procedure runs the wake there, from the host's own
// loop. Changes that come while that message waits fold into it.
//
// The thread holds a reference on the module that contains it and leaves
// through FreeLibraryAndExitThread: a host that unloads the library without
// destroying its communicators keeps the code of the thread and of the window
// procedure mapped until the process ends. The thread is joined by
// StopChangeWake (the last YxCommDestroy), never at unload.
#include <atomic>
#include <cstring>

#include "platform/win/win.h"

namespace yx::plat {
namespace {

constexpr UINT kWakeMessage = WM_APP + 0x59;
constexpr UINT_PTR kDeferTimer = 1;
constexpr int kMaxWatched = 32;  // well inside one wait's 64 handles
constexpr size_t kPathMax = kPathSize;
constexpr DWORD kAckWaitMs = 2000;
// How often the watcher looks whether its directories are still the ones it
// watches: a directory removed or replaced by another tells no change in
// itself on every system.
constexpr DWORD kProbeMs = 1000;
const char kClassName[] = "YxCommChangeWake";

// What the host's thread and the watcher share, under `lock`.
struct Shared {
  CRITICAL_SECTION lock;
  char paths[kMaxWatched][kPathMax];
  bool held[kMaxWatched];
  int count;
  bool listChanged;
  bool stop;
};
Shared g_shared;
std::atomic<bool> g_sharedReady{false};
std::atomic<bool> g_watchLost{false};  // a watch went: the next WatchDirectories sets it again
std::atomic<bool> g_posted{false};     // a wake message is on its way
std::atomic<uint32_t> g_serial{0};

// Host thread only.
HWND g_window = nullptr;
HANDLE g_thread = nullptr;
HANDLE g_control = nullptr;  // auto-reset: a new list, or stop
HANDLE g_ack = nullptr;      // auto-reset: the watcher took the list
WakeProc g_proc = nullptr;
void *g_context = nullptr;
char g_sent[kMaxWatched][kPathMax];
int g_sentCount = -1;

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


struct Entry {
  char path[kPathMax];
  HANDLE handle;  // INVALID_HANDLE_VALUE: none of its own
  int alias;      // index of the entry whose handle it shares, or -1
  Identity id;
};

void Post() {
  g_serial.fetch_add(1);
  if (!g_posted.exchange(true)) {
    if (!::PostMessageA(g_window, kWakeMessage, 0, 0)) g_posted.store(false);
  }
}

// Makes the entries match the list the host sent (under the lock).
void Rebuild(Entry *entries, int *count) {
  Entry next[kMaxWatched];
  const int n = g_shared.count;
  for (int i = 0; i < n; ++i) {
    std::memcpy(next[i].path, g_shared.paths[i], kPathMax);
    next[i].handle = INVALID_HANDLE_VALUE;
    next[i].alias = -1;
    for (int k = 0; k < *count; ++k) {
      if (entries[k].handle != INVALID_HANDLE_VALUE &&
          std::strcmp(entries[k].path, next[i].path) == 0) {
        next[i].handle = entries[k].handle;
        next[i].id = entries[k].id;
        entries[k].handle = INVALID_HANDLE_VALUE;  // moved over
        break;
      }
    }
  }
  for (int k = 0; k < *count; ++k)
    if (entries[k].handle != INVALID_HANDLE_VALUE) ::FindCloseChangeNotification(entries[k].handle);
  // New names: one handle per directory, however it is named.
  for (int i = 0; i < n; ++i) {
    if (next[i].handle != INVALID_HANDLE_VALUE) continue;
    next[i].id = IdentityOf(next[i].path);
    for (int k = 0; k < n && next[i].alias < 0; ++k)
      if (k != i && next[k].handle != INVALID_HANDLE_VALUE && SameDirectory(next[i].id, next[k].id))
        next[i].alias = k;
    if (next[i].alias >= 0 || !next[i].id.known) continue;
    HANDLE h = ::FindFirstChangeNotificationA(next[i].path, FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
    next[i].handle = h;  // INVALID_HANDLE_VALUE when refused: polled
  }
  for (int i = 0; i < n; ++i) {
    const bool own = next[i].handle != INVALID_HANDLE_VALUE;
    g_shared.held[i] = own || (next[i].alias >= 0 && next[next[i].alias].handle != INVALID_HANDLE_VALUE);
  }
  std::memcpy(entries, next, sizeof(Entry) * size_t(n));
  *count = n;
}

void Drop(Entry *entries, int count, int index) {
  ::FindCloseChangeNotification(entries[index].handle);
  entries[index].handle = INVALID_HANDLE_VALUE;
  ::EnterCriticalSection(&g_shared.lock);
  for (int i = 0; i < count && i < g_shared.count; ++i)
    if (i == index || entries[i].alias == index) g_shared.held[i] = false;
  ::LeaveCriticalSection(&g_shared.lock);
  g_watchLost.store(true);
}

DWORD WINAPI WatcherMain(LPVOID module) {
  Entry entries[kMaxWatched];
  int count = 0;
  for (;;) {
    HANDLE handles[1 + kMaxWatched];
    int owner[1 + kMaxWatched];
    DWORD n = 0;
    handles[n++] = g_control;
    for (int i = 0; i < count; ++i) {
      if (entries[i].handle == INVALID_HANDLE_VALUE) continue;
      owner[n] = i;
      handles[n++] = entries[i].handle;
    }
    const DWORD r = ::WaitForMultipleObjects(n, handles, FALSE, n > 1 ? kProbeMs : INFINITE);
    if (r == WAIT_TIMEOUT) {
      bool lost = false;
      for (int i = 0; i < count; ++i) {
        if (entries[i].handle == INVALID_HANDLE_VALUE) continue;
        if (SameDirectory(IdentityOf(entries[i].path), entries[i].id)) continue;
        Drop(entries, count, i);
        lost = true;
      }
      if (lost) Post();  // the cycle then finds the directory gone, or new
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
      // Armed again before the wake is posted: the cycle that the wake runs
      // sees every change made before this point, the handle every one after.
      // A handle that cannot be armed again (its directory went) is let go,
      // so that a new directory of that name can be made and watched.
      if (!::FindNextChangeNotification(entries[i].handle)) Drop(entries, count, i);
      Post();
      continue;
    }
    // A handle went bad under the wait: drop every watch, the host sets
    // them again; a sleep keeps a wait that keeps failing from spinning.
    for (int i = 0; i < count; ++i)
      if (entries[i].handle != INVALID_HANDLE_VALUE) Drop(entries, count, i);
    ::Sleep(100);
  }
  for (int i = 0; i < count; ++i)
    if (entries[i].handle != INVALID_HANDLE_VALUE) ::FindCloseChangeNotification(entries[i].handle);
  ::FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
  return 0;
}

// ---------------------------------------------------------------- host thread

void RunWake() {
  g_posted.store(false);
  if (g_proc != nullptr) g_proc(g_context);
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

bool StartChangeWake(WakeProc proc, void *context) {
  if (proc == nullptr) return false;
  InitShared();
  if (g_window == nullptr && !MakeWindow()) return false;
  if (g_thread == nullptr) {
    ::EnterCriticalSection(&g_shared.lock);
    g_shared.count = 0;
    g_shared.listChanged = false;
    g_shared.stop = false;
    ::LeaveCriticalSection(&g_shared.lock);
    g_sentCount = -1;
    if (!StartThread()) {
      ::DestroyWindow(g_window);
      g_window = nullptr;
      return false;
    }
  }
  g_proc = proc;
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
  g_context = nullptr;
  g_posted.store(false);
  g_sentCount = -1;
}

void WatchDirectories(const char *const *paths, int count) {
  if (g_thread == nullptr) return;
  char list[kMaxWatched][kPathMax];
  int n = 0;
  for (int i = 0; i < count && n < kMaxWatched; ++i) {
    if (paths[i] == nullptr || *paths[i] == '\0' || std::strlen(paths[i]) >= kPathMax) continue;
    bool listed = false;
    for (int k = 0; k < n; ++k) listed = listed || std::strcmp(list[k], paths[i]) == 0;
    if (!listed) std::strcpy(list[n++], paths[i]);
  }
  // The same list and no watch lost: nothing to do (the timer calls this
  // at every cycle).
  bool same = n == g_sentCount;
  for (int i = 0; same && i < n; ++i) same = std::strcmp(list[i], g_sent[i]) == 0;
  if (same && !g_watchLost.exchange(false)) return;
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
  if (g_thread == nullptr || path == nullptr) return false;
  bool held = false;
  ::EnterCriticalSection(&g_shared.lock);
  for (int i = 0; i < g_shared.count; ++i)
    if (std::strcmp(g_shared.paths[i], path) == 0) held = g_shared.held[i];
  ::LeaveCriticalSection(&g_shared.lock);
  return held;
}

void PostWake() {
  if (g_window == nullptr || g_proc == nullptr) return;
  if (g_posted.exchange(true)) return;  // folds into the one on its way
  // A posted message comes before input, paint and timers: wakes that keep
  // asking for the next one would starve them. When any of those waits, the
  // wake comes by a short timer of its own, after them.
  if (HIWORD(::GetQueueStatus(QS_INPUT | QS_PAINT | QS_TIMER)) != 0) {
    if (::SetTimer(g_window, kDeferTimer, USER_TIMER_MINIMUM, nullptr) != 0) return;
  }
  if (!::PostMessageA(g_window, kWakeMessage, 0, 0)) g_posted.store(false);
}

uint32_t ChangeSerial() { return g_serial.load(); }

}  // namespace yx::plat
