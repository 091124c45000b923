// Remove later: the one retry of removals that failed, for every file the
// library keeps under a name of its own (temporary files, requests taken
// in, answer parts claimed). Written once above the backends, so that a
// refused removal is kept, bounded and tried again the same way for each.
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace yx::plat {
namespace {

// ---------------------------------------------------------------- state
// The names whose removal failed, oldest first, for the next attempt. The
// process's, changed by any thread that removes a file of its own (g_keptLock
// around the table only, never across a system call); g_keptAny lets the
// callers on every write and scan skip the lock while nothing waits. The
// lock is a flag, held for a copy of the table at most: both backends'
// toolchains have it.
struct KeptName {
  char path[kPathSize];
};
KeptName g_kept[kRemovalsKept];
int g_keptCount = 0;
std::atomic_flag g_keptLock = ATOMIC_FLAG_INIT;
std::atomic<bool> g_keptAny{false};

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

void Keep(const char *path) {
  // A name that does not fit was never a file of ours: paths are bounded.
  if (std::strlen(path) >= kPathSize) return;
  KeptLock lock;
  for (int i = 0; i < g_keptCount; ++i)
    if (std::strcmp(g_kept[i].path, path) == 0) return;
  if (g_keptCount == kRemovalsKept) {
    std::memmove(&g_kept[0], &g_kept[1], sizeof g_kept - sizeof g_kept[0]);
    --g_keptCount;
  }
  std::memcpy(g_kept[g_keptCount].path, path, std::strlen(path) + 1);
  ++g_keptCount;
  g_keptAny.store(true, std::memory_order_release);
}

// One removal; a refusal keeps the name for the next pass.
int RemoveKeeping(const char *path, int (*remove)(const char *)) {
  if (remove(path) == 0) return 0;
  if (LastError() != ENOENT) Keep(path);
  return -1;
}

}  // namespace

int RemoveOwnFile(const char *ownFile) { return RemoveKeeping(ownFile, RemoveFile); }

void RemoveOwnFilesLeft() {
  if (!g_keptAny.load(std::memory_order_acquire)) return;
  KeptName names[kRemovalsKept];
  int count;
  {
    KeptLock lock;
    count = g_keptCount;
    for (int i = 0; i < count; ++i) names[i] = g_kept[i];
    g_keptCount = 0;
    g_keptAny.store(false, std::memory_order_release);
  }
  // The retry runs between its callers' own calls: their last failure stays.
  // It is itself the retry, so a file still held costs one attempt a pass,
  // not the backend's pauses at every write and scan tick.
  ErrorKeeper keeper;
  for (int i = 0; i < count; ++i) RemoveKeeping(names[i].path, RemoveFileOnce);
}

}  // namespace yx::plat
