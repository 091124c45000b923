// What the files of the Windows backend share: the system header, tamed so
// that its macros do not rename the platform interface's functions.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// windows.h maps MessageBox to MessageBoxA; the interface has its own.
#undef MessageBox

#include "platform/platform.h"

namespace yx::plat::win {

// Keeps a failure with this system error code as the calling thread's
// LastError() (its errno value) and LastSystemError(); returns -1.
int FailWith(DWORD systemError);

// The one policy for deletes and renames that collide with a program that
// has the file open for a moment (an indexer, a virus scanner): the
// operation is tried again a few times within a few milliseconds before its
// failure counts. `attempt` returns true on success; on failure it returns
// false and leaves the system's error code in *systemError.
template <class Attempt>
bool WithSharingRetry(Attempt attempt) {
  constexpr int kAttempts = 4;
  constexpr DWORD kPauseMs = 1;
  for (int i = 1;; ++i) {
    DWORD systemError = 0;
    if (attempt(&systemError)) return true;
    const bool sharing = systemError == ERROR_SHARING_VIOLATION ||
                         systemError == ERROR_LOCK_VIOLATION;
    if (!sharing || i >= kAttempts) return false;
    ::Sleep(kPauseMs);
  }
}

}  // namespace yx::plat::win
