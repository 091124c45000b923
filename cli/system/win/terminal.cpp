// The console yxcomm asks the user on and draws its progress on, and the
// calendar of the clock.
#include <io.h>

#include <chrono>

#include "system/system.h"
#include "system/win/win.h"

namespace yxcli {

namespace {

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

}  // namespace

// A console, not just a character device: the null device is one too.
bool IsTerminal(int fd) {
  DWORD mode = 0;
  return ::GetConsoleMode(HandleOf(fd), &mode) != 0;
}

int WaitForInput(int fd, int ms) {
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) {
    const DWORD r = ::WaitForSingleObject(h, ms < 0 ? INFINITE : static_cast<DWORD>(ms));
    return r == WAIT_OBJECT_0 ? 1 : r == WAIT_TIMEOUT ? 0 : -1;
  }
  if (::GetFileType(h) != FILE_TYPE_PIPE) return 1;  // a file is always ready
  // A pipe tells no readiness to a wait: it is looked at every 10 ms.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  for (;;) {
    DWORD avail = 0;
    if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr))
      return ::GetLastError() == ERROR_BROKEN_PIPE ? 1 : -1;  // its end reads as input
    if (avail > 0) return 1;
    if (ms >= 0 && std::chrono::steady_clock::now() >= end) return 0;
    ::Sleep(10);
  }
}

std::tm UtcTime(std::time_t secs) {
  std::tm tm{};
  // The run-time's gmtime keeps its result per thread.
  if (const std::tm *t = std::gmtime(&secs)) tm = *t;
  return tm;
}

}  // namespace yxcli
