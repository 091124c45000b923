// Holds Wine's helper processes (services, the desktop) up for a whole test
// run: started before the tests, it is the program that brings them up,
// and as long as it runs they are never shut down and started again from
// a test. Ends when killed, and by itself after `minutes` (default 60).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <cstdlib>

int main(int argc, char **argv) {
  const DWORD minutes = argc > 1 ? DWORD(std::atoi(argv[1])) : 60;
  // A window of its own makes Wine start the desktop process for it.
  HWND window = ::CreateWindowExA(0, "STATIC", "yxwin anchor", WS_POPUP, 0, 0, 1, 1, nullptr,
                                  nullptr, ::GetModuleHandleA(nullptr), nullptr);
  const DWORD end = ::GetTickCount() + minutes * 60000;
  MSG msg;
  for (;;) {
    const DWORD now = ::GetTickCount();
    if (static_cast<int32_t>(now - end) >= 0) break;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, end - now, QS_ALLINPUT);
    while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageA(&msg);
  }
  if (window != nullptr) ::DestroyWindow(window);
  return 0;
}
