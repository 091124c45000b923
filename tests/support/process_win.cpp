// Child processes on Windows: CreateProcess, a wait with a deadline, and
// TerminateProcess by the handle of the process this test started.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>
#include <stdexcept>

#include "support.h"

namespace yxtest {
namespace {

// One argument quoted so that the child's run-time library splits the
// command line back into exactly this argument.
void AppendQuoted(std::string &line, const std::string &arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    line += arg;
    return;
  }
  line += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') line.append(backslashes * 2 + 1, '\\');
    else line.append(backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}

bool SameKey(const std::string &a, const std::string &b) {
  return a.size() == b.size() && _strnicmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// The parent's environment with `env` laid over it (names without regard
// to case, as Windows takes them), as a block of "k=v\0" ending in "\0".
std::string EnvironmentBlock(const std::map<std::string, std::string> &env) {
  std::string block;
  if (char *strings = ::GetEnvironmentStringsA()) {
    for (const char *e = strings; *e != '\0'; e += std::strlen(e) + 1) {
      std::string entry(e);
      const size_t eq = entry.find('=', 1);  // "=C:=C:\x" entries start with '='
      const std::string key = entry.substr(0, eq);
      bool overridden = false;
      for (const auto &kv : env)
        if (SameKey(kv.first, key)) overridden = true;
      if (!overridden) block.append(entry).push_back('\0');
    }
    ::FreeEnvironmentStringsA(strings);
  }
  for (const auto &kv : env) block.append(kv.first + "=" + kv.second).push_back('\0');
  block.push_back('\0');
  return block;
}

}  // namespace

Child Child::Start(const std::string &program, const std::vector<std::string> &args,
                   const std::map<std::string, std::string> &env,
                   const std::string &outputPath) {
  // The program's own path in the system's form: the search for it (and
  // the ".exe" it may lack) goes by backslashes.
  std::string path = program;
  for (char &c : path)
    if (c == '/') c = '\\';
  std::string line;
  AppendQuoted(line, path);
  for (const std::string &a : args) {
    line += ' ';
    AppendQuoted(line, a);
  }
  std::string block = EnvironmentBlock(env);

  STARTUPINFOA si;
  std::memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  HANDLE output = INVALID_HANDLE_VALUE;
  if (!outputPath.empty()) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    output = ::CreateFileA(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + outputPath);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = output;
    si.hStdError = output;
  }
  PROCESS_INFORMATION pi;
  std::memset(&pi, 0, sizeof pi);
  // No application name: the system finds the program as a command line's
  // first word, ".exe" added when the name has none.
  const BOOL ok = ::CreateProcessA(nullptr, line.data(), nullptr, nullptr,
                                   output != INVALID_HANDLE_VALUE, 0, block.data(), nullptr,
                                   &si, &pi);
  const DWORD error = ::GetLastError();
  if (output != INVALID_HANDLE_VALUE) ::CloseHandle(output);
  if (!ok)
    throw std::runtime_error("cannot start " + program + ": system error " +
                             std::to_string(error));
  ::CloseHandle(pi.hThread);
  Child c;
  c.id_ = static_cast<long>(pi.dwProcessId);
  c.handle_ = pi.hProcess;
  return c;
}

int Child::Wait(uint32_t timeoutMs) {
  if (reaped_) return status_;
  if (!started()) return -1;
  const DWORD r = ::WaitForSingleObject(static_cast<HANDLE>(handle_), timeoutMs);
  if (r != WAIT_OBJECT_0) {
    Kill();
    return -1;
  }
  DWORD code = 0;
  status_ = ::GetExitCodeProcess(static_cast<HANDLE>(handle_), &code) ? static_cast<int>(code) : -1;
  ::CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
  reaped_ = true;
  return status_;
}

void Child::Kill() {
  if (!started() || reaped_) return;
  HANDLE h = static_cast<HANDLE>(handle_);
  ::TerminateProcess(h, 255);
  // Termination is asynchronous; give it a bounded moment to finish.
  ::WaitForSingleObject(h, 10000);
  ::CloseHandle(h);
  handle_ = nullptr;
  reaped_ = true;
  status_ = -1;
}

bool Child::Running() {
  if (!started() || reaped_) return false;
  if (::WaitForSingleObject(static_cast<HANDLE>(handle_), 0) == WAIT_TIMEOUT) return true;
  Wait(0);
  return false;
}

}  // namespace yxtest
