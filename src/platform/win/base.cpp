// Paths, the tick count, the process id and random numbers on Windows.
#define _CRT_RAND_S
#include <stdlib.h>

#include "platform/names.h"
#include "platform/win/win.h"

namespace yx::plat {

const char kPathSep = '\\';

// Windows takes both as the end of a directory part.
bool IsPathSep(char c) { return c == '\\' || c == '/'; }

bool IsPlainFileName(const char *name) {
  return names::HasPlainForm(name) && !names::IsReservedOnWindows(name);
}

uint32_t GetTickCount() { return static_cast<uint32_t>(::GetTickCount()); }

uint32_t ProcessId() { return static_cast<uint32_t>(::GetCurrentProcessId()); }

uint64_t RandomNumber() {
  unsigned int high = 0, low = 0;
  if (rand_s(&high) == 0 && rand_s(&low) == 0) return (uint64_t(high) << 32) | low;
  // Without the system's generator: the clocks and the process id.
  LARGE_INTEGER counter{};
  ::QueryPerformanceCounter(&counter);
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  return (uint64_t(now.dwHighDateTime) << 32 | now.dwLowDateTime) ^
         (uint64_t(counter.QuadPart) << 16) ^ ProcessId();
}

}  // namespace yx::plat
