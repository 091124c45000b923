#include "platform/ownfile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace yx::plat {
namespace {

// The own files whose removal failed, for the next attempt. State: the
// process's, changed by any thread that removes an own file (g_keptLock
// around the table only, never across a system call); g_keptAny lets the
// callers on every scan skip the lock while nothing waits. A full table
// lets the newest name go. The lock is a flag, held for a copy of the
// table at most: both backends' toolchains have it.
constexpr int kOwnFilesKept = 16;
struct KeptName {
  char path[kPathSize];
};
KeptName g_kept[kOwnFilesKept];
int g_keptCount = 0;
std::atomic_flag g_keptLock = ATOMIC_FLAG_INIT;

class KeptLock {
 public:
  KeptLock() {
    while (g_keptLock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~KeptLock() { g_keptLock.clear(std::memory_order_release); }
  KeptLock(const KeptLock &) = delete;
  KeptLock &operator=(const KeptLock &) = delete;
};
std::atomic<bool> g_keptAny{false};

void Keep(const char *path) {
  KeptLock lock;
  for (int i = 0; i < g_keptCount; ++i)
    if (std::strcmp(g_kept[i].path, path) == 0) return;
  if (g_keptCount == kOwnFilesKept) return;
  // A name that does not fit was never a file of ours: paths are bounded.
  if (std::snprintf(g_kept[g_keptCount].path, kPathSize, "%s", path) >= int(kPathSize)) return;
  ++g_keptCount;
  g_keptAny.store(true, std::memory_order_release);
}

}  // namespace

int RemoveOwnFile(const char *ownFile) {
  if (RemoveFile(ownFile) == 0) return 0;
  const int error = LastError();
  if (error != ENOENT) Keep(ownFile);
  SetLastError(error);
  return -1;
}

void RemoveOwnFilesLeft() {
  if (!g_keptAny.load(std::memory_order_acquire)) return;
  KeptName names[kOwnFilesKept];
  int count;
  {
    KeptLock lock;
    count = g_keptCount;
    for (int i = 0; i < count; ++i) names[i] = g_kept[i];
    g_keptCount = 0;
    g_keptAny.store(false, std::memory_order_release);
  }
  const int error = LastError();
  for (int i = 0; i < count; ++i) RemoveOwnFile(names[i].path);
  SetLastError(error);
}

bool OwnFileGone(const char *ownFile) {
  const int moveError = LastError();
  const bool gone = KindOfPath(ownFile, nullptr) == PathKind::None && LastError() == ENOENT;
  SetLastError(moveError);
  return gone;
}

bool MovedAfterAll(const char *from, const char *to, bool ownSource, bool sourceWasThere) {
  const int moveError = LastError();
  // A name taken is never a move made: the source is still there to move.
  if (moveError == EEXIST || (moveError == ENOENT && !sourceWasThere)) return false;
  if (ownSource) return OwnFileGone(from);
  const bool moved = KindOfPath(to, nullptr) == PathKind::Regular && OwnFileGone(from);
  SetLastError(moveError);
  return moved;
}

}  // namespace yx::plat
