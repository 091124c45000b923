// yxcomm as a service of the service manager: installed with recovery
// actions, started and stopped with a wait for the state asked, and run
// under the manager's dispatcher with its controls turned into the stop
// and reopen requests every command already takes.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "system/system.h"
#include "system/win/win.h"

namespace yxcli {

namespace {

// How long start and stop wait for the state they asked for.
constexpr auto kStateWait = std::chrono::seconds(30);

std::string SystemWords(DWORD e) {
  char buf[512] = {0};
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             e, 0, buf, sizeof buf, nullptr);
  while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == '.')) buf[--n] = 0;
  return (n ? std::string(buf) : "system error") + " (" + std::to_string(e) + ")";
}

bool Fail(const std::string &what, std::string *error) {
  *error = what + ": " + SystemWords(::GetLastError());
  return false;
}

// The manager's handle and the service's, closed together.
struct Opened {
  SC_HANDLE manager = nullptr;
  SC_HANDLE service = nullptr;
  ~Opened() {
    if (service) ::CloseServiceHandle(service);
    if (manager) ::CloseServiceHandle(manager);
  }
};

bool Open(const std::string &name, DWORD access, Opened *o, std::string *error) {
  o->manager = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!o->manager) return Fail("cannot reach the service manager", error);
  o->service = ::OpenServiceA(o->manager, name.c_str(), access);
  if (!o->service) return Fail("no service " + name, error);
  return true;
}

// Waits until the service is in `want`, or has left the pending state on the
// way there for another.
bool WaitForState(SC_HANDLE service, DWORD want, DWORD pending, std::string *error) {
  const auto end = std::chrono::steady_clock::now() + kStateWait;
  for (;;) {
    SERVICE_STATUS st;
    if (!::QueryServiceStatus(service, &st)) return Fail("cannot ask its state", error);
    if (st.dwCurrentState == want) return true;
    if (st.dwCurrentState != pending) {
      const std::string state = st.dwCurrentState == SERVICE_STOPPED
                                    ? "stopped"
                                    : "in state " + std::to_string(st.dwCurrentState);
      std::string why;
      if (st.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR)
        why = ", exit status " + std::to_string(st.dwServiceSpecificExitCode);
      else if (st.dwWin32ExitCode != 0)
        why = ", " + SystemWords(st.dwWin32ExitCode);
      *error = "it is " + state + why;
      return false;
    }
    if (std::chrono::steady_clock::now() >= end) {
      *error = "it did not get there within 30 s";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// ---------------------------------------------------------------- the running service
// Set once by RunAsService before the dispatcher starts, read by the
// service's thread and the control handler.
struct Running {
  std::string name;
  std::string errorLog;
  const std::function<int()> *body = nullptr;
  int status = 0;
  bool ran = false;
  SERVICE_STATUS_HANDLE handle = nullptr;
};
Running g_run;

void Report(DWORD state, DWORD exitStatus) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE : 0;
  // A stop the manager asked for is no failure; any other end is, and its
  // recovery actions restart the service.
  if (state == SERVICE_STOPPED && exitStatus != 0) {
    st.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    st.dwServiceSpecificExitCode = exitStatus;
  }
  st.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 10000;
  ::SetServiceStatus(g_run.handle, &st);
}

DWORD WINAPI OnControl(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      Report(SERVICE_STOP_PENDING, 0);
      win::AskToStop(win::kServiceStop);
      return NO_ERROR;
    case SERVICE_CONTROL_PARAMCHANGE:
      win::AskToReopen();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, LPSTR *) {
  g_run.handle = ::RegisterServiceCtrlHandlerExA(g_run.name.c_str(), OnControl, nullptr);
  if (!g_run.handle) return;
  win::RunsAsService();
  if (!g_run.errorLog.empty()) {
    const int fd = _open(g_run.errorLog.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY,
                         _S_IREAD | _S_IWRITE);
    if (fd >= 0) {
      _dup2(fd, kStandardError);
      _close(fd);
    }
  }
  Report(SERVICE_RUNNING, 0);
  g_run.status = (*g_run.body)();
  g_run.ran = true;
  // The manager's own stop ends with the stop request's status: no failure.
  const bool asked = StopSignal() != 0;
  Report(SERVICE_STOPPED, asked ? 0 : static_cast<DWORD>(g_run.status ? g_run.status : 1));
}

}  // namespace

bool InstallService(const std::string &name, const std::string &displayName,
                    const std::string &path, const std::vector<std::string> &args,
                    std::string *error) {
  SC_HANDLE manager = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (!manager) return Fail("cannot reach the service manager", error);
  std::string line = win::QuoteArgument(path);
  for (const auto &a : args) line += " " + win::QuoteArgument(a);
  SC_HANDLE service = ::CreateServiceA(manager, name.c_str(), displayName.c_str(),
                                       SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, line.c_str(),
                                       nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!service) {
    const bool ok = Fail("cannot install " + name, error);
    ::CloseServiceHandle(manager);
    return ok;
  }
  // Restarted after a crash or a failed exit: 2 s, 10 s, then 60 s later;
  // the count starts again after a day without one.
  SC_ACTION actions[3] = {{SC_ACTION_RESTART, 2000}, {SC_ACTION_RESTART, 10000},
                          {SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSA failure{};
  failure.dwResetPeriod = 24 * 3600;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  SERVICE_FAILURE_ACTIONS_FLAG onExit{TRUE};
  SERVICE_DESCRIPTIONA description{const_cast<char *>(
      "Answers the requests of a communication directory (yxcomm serve)")};
  const bool ok = ::ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure) ||
                  Fail("installed, but its recovery could not be set", error);
  // Without the flag (Wine has none) the actions follow a crash alone.
  if (ok && !::ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onExit))
    std::fprintf(stderr, "yxcomm service: the system restarts %s after a crash only, not after "
                         "a failed exit\n", name.c_str());
  ::ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &description);
  ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  return ok;
}

bool StartService(const std::string &name, std::string *error) {
  Opened o;
  if (!Open(name, SERVICE_START | SERVICE_QUERY_STATUS, &o, error)) return false;
  if (!::StartServiceA(o.service, 0, nullptr) && ::GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
    return Fail("cannot start " + name, error);
  return WaitForState(o.service, SERVICE_RUNNING, SERVICE_START_PENDING, error);
}

bool StopService(const std::string &name, std::string *error) {
  Opened o;
  if (!Open(name, SERVICE_STOP | SERVICE_QUERY_STATUS, &o, error)) return false;
  SERVICE_STATUS st;
  if (!::ControlService(o.service, SERVICE_CONTROL_STOP, &st) &&
      ::GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
    return Fail("cannot stop " + name, error);
  return WaitForState(o.service, SERVICE_STOPPED, SERVICE_STOP_PENDING, error);
}

bool AskServiceToReopen(const std::string &name, std::string *error) {
  Opened o;
  if (!Open(name, SERVICE_PAUSE_CONTINUE, &o, error)) return false;
  SERVICE_STATUS st;
  return ::ControlService(o.service, SERVICE_CONTROL_PARAMCHANGE, &st)
             ? true
             : Fail("cannot pass paramchange to " + name, error);
}

bool RemoveService(const std::string &name, std::string *error) {
  Opened o;
  if (!Open(name, DELETE, &o, error)) return false;
  return ::DeleteService(o.service) ? true : Fail("cannot remove " + name, error);
}

bool RunAsService(const std::string &name, const std::string &errorLog,
                  const std::function<int()> &body, int *status, std::string *error) {
  g_run.name = name;
  g_run.errorLog = errorLog;
  g_run.body = &body;
  SERVICE_TABLE_ENTRYA table[] = {{&g_run.name[0], ServiceMain}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherA(table))
    return Fail("not started by the service manager", error);
  *status = g_run.status;
  if (!g_run.ran) {
    *error = "the service manager ended the service before it ran";
    return false;
  }
  return true;
}

}  // namespace yxcli
