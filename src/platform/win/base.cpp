// Paths, the tick count and the process id on Windows.
#include "platform/win/win.h"

namespace yx::plat {

const char kPathSep = '\\';

// Windows takes both as the end of a directory part.
bool IsPathSep(char c) { return c == '\\' || c == '/'; }

uint32_t GetTickCount() { return static_cast<uint32_t>(::GetTickCount()); }

uint32_t ProcessId() { return static_cast<uint32_t>(::GetCurrentProcessId()); }

}  // namespace yx::plat
