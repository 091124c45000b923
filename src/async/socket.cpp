// The socket: own id and name, the host's callback, the one scan timer and
// the reentrancy flags that are set while a callback runs.
#include "async/socket.h"

#include <cstring>

#include "async/changes.h"
#include "async/scan.h"
#include "core/dirtable.h"
#include "core/settings.h"
#include "platform/platform.h"

namespace yx {
namespace {

// ---------------------------------------------------------------- state
// The process's one socket, its scan timer and change wake, and the flags
// that tell which host callback runs now. Set by CreateSocket and the
// teardown, the flags by RaiseEvent around each call out; all on the
// host's thread (the scan timer and the wake run there too).
uint16_t socketId = 0;
char socketName[7] = {};
CommEventCallback eventCallback = nullptr;
uint32_t scanTimerId = 0;
bool wakeRunning = false;

int32_t inRequestCallback = 0;
int32_t inResponseCallback = 0;
int32_t inErrorCallback = 0;
int32_t inSlbScan = 0;
int32_t inIdleCallback = 0;

int32_t *FlagCell(Flag flag) {
  switch (flag) {
    case Flag::Request: return &inRequestCallback;
    case Flag::Response: return &inResponseCallback;
    case Flag::Error: return &inErrorCallback;
    case Flag::SlbScan: return &inSlbScan;
    case Flag::Idle: return &inIdleCallback;
    case Flag::None: break;
  }
  return nullptr;
}

void ScanTimerProc(uint32_t /*timerId*/, void * /*context*/) { ScanTick(); }
void WakeProc(void * /*context*/) { ScanWake(); }

}  // namespace

int32_t CreateSocket(uint16_t id, const char *name, CommEventCallback callback) {
  // The name is the mailbox's file name in every directory: one that is not
  // a plain file name here (a path, or a device on Windows) is refused.
  if (name && *name && !plat::IsPlainFileName(name)) return 0;
  eventCallback = callback;
  CopyBounded(socketName, name, sizeof socketName);
  socketId = id;
  RestartIntake();
  // One timer only: a second socket re-arms it rather than adding another
  // that nobody could stop.
  if (scanTimerId != 0) plat::KillThreadTimer(scanTimerId);
  // A negative period is the longest one the platform knows, as on Windows.
  int32_t period = GetSettings().messageScanTime;
  uint32_t periodMs = period < 0 ? 0x7FFFFFFFu : uint32_t(period);
  scanTimerId = plat::SetThreadTimer(periodMs, ScanTimerProc, nullptr);
  // The wake is the timer's companion: without a timer nothing would call
  // the cycles that keep the watches up to date. A wake that cannot start
  // leaves the timer alone, as without wakes.
  if (GetSettings().wakeOnChange && scanTimerId != 0) {
    wakeRunning = plat::StartChangeWake(WakeProc, NoteChange, nullptr);
    WatchTableChanged();
  } else if (wakeRunning) {
    plat::StopChangeWake();
    wakeRunning = false;
  }
  return scanTimerId != 0 ? 1 : 0;
}

void StopScanTimer() {
  if (scanTimerId != 0) plat::KillThreadTimer(scanTimerId);
  scanTimerId = 0;
  if (wakeRunning) plat::StopChangeWake();
  wakeRunning = false;
}

bool WakeRunning() { return wakeRunning; }

static_assert(kMaxDirs + 1 <= plat::kMaxWatchedDirs, "every directory of the table is watched");

void SyncWatches() {
  if (!wakeRunning) return;
  // Each path once: a directory named twice alike is one entry, and its
  // changes are told once.
  const char *paths[plat::kMaxWatchedDirs];
  int count = 0;
  ForEachCommDir([&](const char * /*name*/, const char *path) {
    if (*path == '\0') return false;
    for (int i = 0; i < count; ++i)
      if (std::strcmp(paths[i], path) == 0) return false;
    paths[count++] = path;
    return count == plat::kMaxWatchedDirs;
  });
  // The platform's changes queued so far still name the old list's indexes.
  plat::WatchDirectories(paths, count);
  SetWatchedDirs(paths, count);
}

void WatchTableChanged() {
  if (!wakeRunning) return;
  SyncWatches();
  RequireFullCycle();
  plat::PostWake();
}

const char *SocketName() { return socketName; }
uint16_t SocketId() { return socketId; }

int32_t IsInCallback() {
  return (inRequestCallback || inResponseCallback || inErrorCallback || inSlbScan ||
          inIdleCallback)
             ? 1
             : 0;
}

bool FlagSet(Flag flag) {
  const int32_t *cell = FlagCell(flag);
  return cell && *cell != 0;
}

void SetFlag(Flag flag, bool on) {
  if (int32_t *cell = FlagCell(flag)) *cell = on ? 1 : 0;
}

void RaiseEvent(int32_t kind, const CommEvent &event, Flag flag) {
  if (!eventCallback) return;
  SetFlag(flag, true);
  eventCallback(kind, &event);
  SetFlag(flag, false);
}

}  // namespace yx
