// What only the Win32 backend's loop does, over the real window system:
// the system's own messages and quit, the dialog's owner window. What every
// backend promises is tests/contract.
#include "platform/win/win.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "yxcomm_host.h"

namespace plat = yx::plat;

namespace {

// The context must point to an int that outlives the timer. The dialog test kills its timer before
// the log holding the counter goes out of scope.
void CountTick(uint32_t, void *context) { ++*static_cast<int *>(context); }

TEST(WinPump, QuitIsTakenAndSwallowedThenTheQueueIsEmpty) {
  // Takes out whatever is already queued for this thread, so the results below come from this
  // test's own messages.
  while (plat::PumpOne() != plat::Pump::Empty) {
  }
  ::PostThreadMessageA(::GetCurrentThreadId(), WM_USER + 5, 0, 0);
  EXPECT_EQ(plat::PumpOne(), plat::Pump::Dispatched);
  ::PostQuitMessage(3);
  // Windows hands out WM_QUIT only when no posted message is left, so the message above has to be
  // pumped first.
  EXPECT_EQ(plat::PumpOne(), plat::Pump::Quit);
  EXPECT_EQ(plat::PumpOne(), plat::Pump::Empty);
  MSG msg;
  EXPECT_FALSE(::PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE));
}

TEST(WinPump, WaitWakesForAMessageFromAnotherThreadAndOtherwiseSleeps) {
  while (plat::PumpOne() != plat::Pump::Empty) {
  }
  DWORD start = ::GetTickCount();
  plat::WaitForMessage(120);
  // The bound is 100 and not 120 because GetTickCount moves in steps of some 10 to 16
  // milliseconds.
  EXPECT_GE(::GetTickCount() - start, 100u) << "nothing to wake it: it sleeps its time";

  const DWORD self = ::GetCurrentThreadId();
  std::thread poster([self] {
    ::Sleep(50);
    ::PostThreadMessageA(self, WM_USER + 1, 0, 0);
  });
  start = ::GetTickCount();
  // The poster sleeps 50 milliseconds so that this wait has normally begun before the message
  // comes. A wait that missed it would last 20 seconds, far above the 10 allowed below.
  plat::WaitForMessage(20000);
  const DWORD waited = ::GetTickCount() - start;
  poster.join();
  EXPECT_LT(waited, 10000u);
  EXPECT_EQ(plat::PumpOne(), plat::Pump::Dispatched);
}

// ------------------------------------------------------------ wait dialog

struct DialogLog {
  std::vector<uint32_t> messages;
  int windowTicks = 0;
  int threadTicks = 0;
  bool ownerDisabledInside = false;
  bool shown = false;
  // Starts at -1 so that the zeros expected at the end prove the rectangle was really read.
  RECT placed{-1, -1, -1, -1};
  HWND owner = nullptr;
};
// The dialog procedure is passed no pointer to the log and finds it here, so this must be set
// before RunWaitDialog is called.
DialogLog *g_log = nullptr;

intptr_t LoggingProc(plat::Window window, uint32_t message, uintptr_t wParam, intptr_t) {
  g_log->messages.push_back(message);
  switch (message) {
    case plat::kWmInitDialog:
      EXPECT_EQ(plat::SetWindowTimer(window, 1, 10), 1u);
      plat::MoveWindow(window, 0, 0, 0, 0, false);
      ::GetWindowRect(static_cast<HWND>(window), &g_log->placed);
      return 1;
    case plat::kWmTimer:
      EXPECT_EQ(wParam, 1u);
      // Sampled on a tick, while the modal loop runs: once the dialog has ended the owner is
      // enabled again and nothing would show that it had been disabled.
      if (g_log->owner != nullptr && !::IsWindowEnabled(g_log->owner))
        g_log->ownerDisabledInside = true;
      if (::IsWindowVisible(static_cast<HWND>(window))) g_log->shown = true;
      // Three window ticks alone do not end the dialog. If the loop did not dispatch the thread's
      // timer, threadTicks would stay 0 and the test would hang here rather than fail.
      if (++g_log->windowTicks >= 3 && g_log->threadTicks >= 1) {
        EXPECT_TRUE(plat::KillWindowTimer(window, 1));
        plat::EndDialog(window, 42);
      }
      return 1;
    case plat::kWmNcDestroy:
      return 1;
    default:
      return 0;
  }
}

TEST(WinDialog, ModalLoopRunsTimersAndEndsWithTheResultOfEndDialog) {
  DialogLog log;
  g_log = &log;
  log.owner = ::CreateWindowExA(0, "STATIC", "owner", WS_OVERLAPPEDWINDOW, 10, 10, 100, 100,
                                nullptr, nullptr, ::GetModuleHandleA(nullptr), nullptr);
  ASSERT_NE(log.owner, nullptr);
  // Has to be running before the dialog starts, since RunWaitDialog does not return until the
  // procedure has seen a tick of it.
  const uint32_t hostTimer = plat::SetThreadTimer(10, CountTick, &log.threadTicks);

  const intptr_t result = plat::RunWaitDialog(log.owner, LoggingProc);
  plat::KillThreadTimer(hostTimer);

  EXPECT_EQ(result, 42);
  ASSERT_GE(log.messages.size(), 2u);
  EXPECT_EQ(log.messages.front(), plat::kWmInitDialog) << "nothing reaches the core before it";
  EXPECT_EQ(log.messages.back(), plat::kWmNcDestroy);
  EXPECT_GE(log.windowTicks, 3);
  EXPECT_GE(log.threadTicks, 1) << "the modal loop dispatches the thread's own timers";
  EXPECT_TRUE(log.ownerDisabledInside);
  // A wait window that was shown has to be hidden again when it goes, which
  // Wine without a window manager makes a two-second wait.
  EXPECT_FALSE(log.shown) << "the wait window was shown";
  EXPECT_TRUE(::IsWindowEnabled(log.owner));
  EXPECT_EQ(log.placed.left, 0);
  EXPECT_EQ(log.placed.top, 0);
  ::DestroyWindow(log.owner);
  g_log = nullptr;
}

// ------------------------------------------------------------ the rest

TEST(WinBasics, PathsTickAndProcess) {
  EXPECT_EQ(plat::kPathSep, '\\');
  EXPECT_TRUE(plat::IsPathSep('\\'));
  EXPECT_TRUE(plat::IsPathSep('/'));
  EXPECT_FALSE(plat::IsPathSep(':'));
  const DWORD before = ::GetTickCount();
  const uint32_t tick = plat::GetTickCount();
  // Both sides are distances from before, so the order holds even if the counter wraps between the
  // readings.
  EXPECT_LE(tick - before, ::GetTickCount() - before);
  EXPECT_EQ(plat::ProcessId(), ::GetCurrentProcessId());
}

}  // namespace
