// This process, the children it starts, its standard descriptors.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>

#include "system/system.h"
#include "system/win/win.h"

namespace yxcli {

long ProcessId() { return static_cast<long>(::GetCurrentProcessId()); }

bool ProcessGone(long pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return ::GetLastError() == ERROR_INVALID_PARAMETER;  // denied: it lives
  const bool gone = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return gone;
}

std::string ExecutablePath() {
  char buf[MAX_PATH + 1];
  const DWORD n = ::GetModuleFileNameA(nullptr, buf, sizeof buf);
  return n == 0 || n >= sizeof buf ? std::string() : std::string(buf, n);
}

namespace {

// Asks the windows of process `pid` to close, as taskkill without /F does:
// yxcomm takes that as a request to end.
BOOL CALLBACK CloseWindowsOf(HWND window, LPARAM pid) {
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  if (owner == static_cast<DWORD>(pid)) ::PostMessageA(window, WM_CLOSE, 0, 0);
  return TRUE;
}

}  // namespace

bool ChildProcess::Start(const std::string &path, const std::vector<std::string> &args,
                         const std::string &outputPath) {
  std::string line;
  for (const auto &a : args) line += (line.empty() ? "" : " ") + win::QuoteArgument(a);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = ::CreateFileA(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return win::Failed();
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi{};
  // A group of its own: Ctrl+Break can then be sent to it alone.
  const BOOL ok = ::CreateProcessA(path.c_str(), &line[0], nullptr, nullptr, TRUE,
                                   CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi);
  const DWORD e = ::GetLastError();
  ::CloseHandle(out);
  if (!ok) {
    errno = win::ErrnoOf(e);
    pid_ = -1;
    return false;
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  pid_ = static_cast<long>(pi.dwProcessId);
  return true;
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  if (!ProcessGone(pid_)) return true;
  pid_ = -1;
  return false;
}

void ChildProcess::Stop(uint32_t graceMs) {
  if (pid_ <= 0) return;
  HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid_));
  if (h != nullptr) {
    // Ctrl+Break reaches it where it shares this console; the close, where
    // not (under Wine, one without a console of its own).
    ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_));
    ::EnumWindows(CloseWindowsOf, static_cast<LPARAM>(pid_));
    if (::WaitForSingleObject(h, graceMs) != WAIT_OBJECT_0) {
      ::TerminateProcess(h, 1);
      ::WaitForSingleObject(h, INFINITE);
    }
    ::CloseHandle(h);
  }
  pid_ = -1;
}

void HoldStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (_get_osfhandle(fd) != -1 && _get_osfhandle(fd) != -2) continue;
    const int held = _open("NUL", fd == 2 ? _O_WRONLY : _O_RDONLY);
    if (held >= 0 && held != fd) {
      _dup2(held, fd);
      _close(held);
    }
  }
  // The bytes as they are, the same as on Linux: no CR before each LF.
  for (int fd = 0; fd <= 2; ++fd) _setmode(fd, _O_BINARY);
}

}  // namespace yxcli
