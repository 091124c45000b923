// The Win32 backend's timers, message pumping, wait dialog and message box,
// over the real window system.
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

void CountTick(uint32_t, void *context) { ++*static_cast<int *>(context); }

TEST(WinTimers, ThreadTimerCarriesItsContextAndStopsWhenKilled) {
  int ticks = 0;
  const uint32_t id = plat::SetThreadTimer(10, CountTick, &ticks);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(yxtest::RunLoopUntil([&] { return ticks >= 3; }, 5000));
  EXPECT_TRUE(plat::KillThreadTimer(id));
  const int stopped = ticks;
  yxtest::RunLoopFor(100);
  EXPECT_EQ(ticks, stopped);
  EXPECT_FALSE(plat::KillThreadTimer(id));
  EXPECT_FALSE(plat::KillThreadTimer(0));
  EXPECT_EQ(plat::SetThreadTimer(10, nullptr, nullptr), 0u);
}

TEST(WinTimers, PeriodZeroRunsAtTheShortestPeriod) {
  int ticks = 0;
  const uint32_t id = plat::SetThreadTimer(0, CountTick, &ticks);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(yxtest::RunLoopUntil([&] { return ticks >= 5; }, 5000));
  plat::KillThreadTimer(id);
}

struct Nesting {
  int depth = 0;
  int maxDepth = 0;
  int calls = 0;
};

// A procedure that pumps inside itself: its own timer runs again, nested.
void PumpingTick(uint32_t, void *context) {
  auto *n = static_cast<Nesting *>(context);
  ++n->calls;
  ++n->depth;
  if (n->depth > n->maxDepth) n->maxDepth = n->depth;
  if (n->depth == 1) {
    const DWORD end = ::GetTickCount() + 2000;
    while (n->maxDepth < 2 && static_cast<int32_t>(::GetTickCount() - end) < 0) {
      while (plat::PumpOne() == plat::Pump::Dispatched) {
      }
      plat::WaitForMessage(20);
    }
  }
  --n->depth;
}

TEST(WinTimers, ProcedureThatPumpsLetsItsOwnTimerRunNested) {
  Nesting n;
  const uint32_t id = plat::SetThreadTimer(10, PumpingTick, &n);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(yxtest::RunLoopUntil([&] { return n.calls >= 1 && n.depth == 0; }, 5000));
  plat::KillThreadTimer(id);
  EXPECT_EQ(n.maxDepth, 2);
}

TEST(WinPump, QuitIsTakenAndSwallowedThenTheQueueIsEmpty) {
  while (plat::PumpOne() != plat::Pump::Empty) {
  }
  ::PostThreadMessageA(::GetCurrentThreadId(), WM_USER + 5, 0, 0);
  EXPECT_EQ(plat::PumpOne(), plat::Pump::Dispatched);
  ::PostQuitMessage(3);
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
  EXPECT_GE(::GetTickCount() - start, 100u) << "nothing to wake it: it sleeps its time";

  const DWORD self = ::GetCurrentThreadId();
  std::thread poster([self] {
    ::Sleep(50);
    ::PostThreadMessageA(self, WM_USER + 1, 0, 0);
  });
  start = ::GetTickCount();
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
  RECT placed{-1, -1, -1, -1};
  HWND owner = nullptr;
};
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
      if (g_log->owner != nullptr && !::IsWindowEnabled(g_log->owner))
        g_log->ownerDisabledInside = true;
      if (::IsWindowVisible(static_cast<HWND>(window))) g_log->shown = true;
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

TEST(WinDialog, NoProcedureIsNoDialog) { EXPECT_EQ(plat::RunWaitDialog(nullptr, nullptr), -1); }

// ------------------------------------------------------------ message box

struct BoxSeen {
  std::string text, caption;
  uint32_t buttons = 99;
  int32_t answer = 0;
  int ticksWhileShown = 0;
};

int32_t YXAPI AnswerBox(void *context, const char *text, const char *caption, uint32_t buttons) {
  auto *seen = static_cast<BoxSeen *>(context);
  seen->text = text;
  seen->caption = caption;
  seen->buttons = buttons;
  // While the box is on screen the thread's timers go on.
  int ticks = 0;
  const uint32_t id = plat::SetThreadTimer(10, CountTick, &ticks);
  yxtest::RunLoopUntil([&] { return ticks >= 2; }, 5000);
  plat::KillThreadTimer(id);
  seen->ticksWhileShown = ticks;
  return seen->answer;
}

TEST(WinMessageBox, RealBoxesAreAnsweredByTheirButtons) {
  struct Case {
    uint32_t flags;
    int32_t press;
    int32_t expected;
  };
  const Case cases[] = {
      {plat::kMbRetryCancel | plat::kMbTaskModal, YX_IDRETRY, plat::kIdRetry},
      {plat::kMbRetryCancel | plat::kMbTaskModal, YX_IDCANCEL, plat::kIdCancel},
      {plat::kMbOk | plat::kMbTaskModal, YX_IDOK, plat::kIdOk},
  };
  for (const Case &c : cases) {
    BoxSeen seen;
    seen.answer = c.press;
    YxHostSetPromptHandler(AnswerBox, &seen);
    EXPECT_EQ(plat::MessageBox(nullptr, "No response from workstation", "Communication error",
                               c.flags),
              c.expected);
    EXPECT_EQ(seen.text, "No response from workstation");
    EXPECT_EQ(seen.caption, "Communication error");
    EXPECT_EQ(seen.buttons, c.flags & 0xFu);
    EXPECT_GE(seen.ticksWhileShown, 2);
  }
  YxHostSetPromptHandler(nullptr, nullptr);
}

TEST(WinMessageBox, WithNobodyToAskTheBoxGetsTheAnswerThatNeverWaits) {
  YxHostSetPromptHandler(nullptr, nullptr);
  EXPECT_EQ(plat::MessageBox(nullptr, "Internal error !!!", "Communication error",
                             plat::kMbOk | plat::kMbTaskModal),
            plat::kIdOk);
  EXPECT_EQ(plat::MessageBox(nullptr, "No response from workstation", "Communication error",
                             plat::kMbRetryCancel | plat::kMbTaskModal),
            plat::kIdCancel);
}

// ------------------------------------------------------------ the rest

TEST(WinBasics, PathsTickAndProcess) {
  EXPECT_EQ(plat::kPathSep, '\\');
  EXPECT_TRUE(plat::IsPathSep('\\'));
  EXPECT_TRUE(plat::IsPathSep('/'));
  EXPECT_FALSE(plat::IsPathSep(':'));
  const DWORD before = ::GetTickCount();
  const uint32_t tick = plat::GetTickCount();
  EXPECT_LE(tick - before, ::GetTickCount() - before);
  EXPECT_EQ(plat::ProcessId(), ::GetCurrentProcessId());
}

}  // namespace
