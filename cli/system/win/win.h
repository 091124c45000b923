// What the Windows side of yxcomm's system room shares: the system header,
// tamed, the system's error codes as errno values, and the loop's waits on
// handles beside its messages.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// windows.h maps these to their A forms; system.h has its own.
#undef RemoveDirectory
#undef StartService

#include <string>

namespace yxcli::win {

// The errno value of a system error code.
int ErrnoOf(DWORD systemError);
// Sets errno from GetLastError(); returns false (or -1 through the caller).
bool Failed();

// A CRT descriptor over `handle`, which it then owns; -1 (the handle closed)
// when none can be had.
int DescriptorOf(HANDLE handle, int flags);

// One argument for a command line, as the run-time's parser reads it back.
std::string QuoteArgument(const std::string &arg);

// The loop waits on `handle` beside its messages: while it is signalled the
// loop runs `proc` from its dispatch. A null `proc` stops the wait. False
// when the loop has no room for another.
using HandleProc = void (*)(HANDLE handle);
bool WaitOnHandle(HANDLE handle, HandleProc proc);

// The message-only window of the main thread that the stop requests and
// other threads wake the loop through; made by the first call.
HWND WakeWindow();
constexpr UINT kStopWake = WM_APP + 1;

// Asks to stop as the console's events do, from any thread: the service's
// control handler.
constexpr int kServiceStop = 101;
void AskToStop(int what);
// From now on this process is a service: a user's logoff is not its end.
void RunsAsService();
// Asks to open the log again, from any thread.
void AskToReopen();

}  // namespace yxcli::win
