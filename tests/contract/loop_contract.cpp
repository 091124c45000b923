// The promises of platform.h's timers, message pumping, wait dialog and
// message box, against whichever backend the test is built with.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "support.h"
#include "yxcomm_host.h"

namespace plat = yx::plat;

namespace {

// The timer's id is ignored; the context must point to an int that outlives the timer.
void CountTick(uint32_t, void *context) { ++*static_cast<int *>(context); }

TEST(ContractTimers, ThreadTimerCarriesItsContextAndStopsWhenKilled) {
  int ticks = 0;
  const uint32_t id = plat::SetThreadTimer(10, CountTick, &ticks);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(yxtest::RunLoopUntil([&] { return ticks >= 3; }, 5000));
  EXPECT_TRUE(plat::KillThreadTimer(id));
  // The count is taken after the kill. The 100 ms that follow span ten periods of 10 ms, so a
  // timer still running would change it.
  const int stopped = ticks;
  yxtest::RunLoopFor(100);
  EXPECT_EQ(ticks, stopped);
  // A second kill of the same id fails, as does 0, which is the value SetThreadTimer gives on
  // failure and so no timer's id.
  EXPECT_FALSE(plat::KillThreadTimer(id));
  EXPECT_FALSE(plat::KillThreadTimer(0));
  EXPECT_EQ(plat::SetThreadTimer(10, nullptr, nullptr), 0u);
}

TEST(ContractTimers, PeriodZeroRunsAtTheShortestPeriod) {
  int ticks = 0;
  const uint32_t id = plat::SetThreadTimer(0, CountTick, &ticks);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(yxtest::RunLoopUntil([&] { return ticks >= 5; }, 5000));
  plat::KillThreadTimer(id);
}

// The depth rises on entry to PumpingTick and falls on exit, so it is 0 whenever no call is in
// progress; maxDepth keeps the highest value reached.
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
  // Only the outermost call pumps. The nested call records depth 2 and returns, which ends the
  // outer loop; later ticks find maxDepth at 2 already and do not wait.
  if (n->depth == 1) {
    // The signed difference stays right when the 32-bit tick count wraps. From 0xFFFFFF00, end
    // becomes 0x6D0, and the first difference is still -2000.
    const uint32_t end = plat::GetTickCount() + 2000;
    while (n->maxDepth < 2 && static_cast<int32_t>(plat::GetTickCount() - end) < 0) {
      while (plat::PumpOne() == plat::Pump::Dispatched) {
      }
      plat::WaitForMessage(20);
    }
  }
  --n->depth;
}

TEST(ContractTimers, ProcedureThatPumpsLetsItsOwnTimerRunNested) {
  Nesting n;
  const uint32_t id = plat::SetThreadTimer(10, PumpingTick, &n);
  ASSERT_NE(id, 0u);
  // Waiting for depth 0 as well as a call makes sure the outer procedure has returned before its
  // result is judged.
  EXPECT_TRUE(yxtest::RunLoopUntil([&] { return n.calls >= 1 && n.depth == 0; }, 5000));
  plat::KillThreadTimer(id);
  // Exactly 2: the timer ran inside its own procedure, and the nested call started no third level.
  EXPECT_EQ(n.maxDepth, 2);
}

TEST(ContractDialog, NoProcedureIsNoDialog) { EXPECT_EQ(plat::RunWaitDialog(nullptr, nullptr), -1); }

// The test sets answer before the box is shown; AnswerBox fills in the rest for the test to check
// afterwards.
struct BoxSeen {
  int calls = 0;
  std::string text, caption;
  uint32_t buttons = 99;
  int32_t answer = 0;
  int ticksWhileShown = 0;
};

int32_t YXAPI AnswerBox(void *context, const char *text, const char *caption, uint32_t buttons) {
  auto *seen = static_cast<BoxSeen *>(context);
  ++seen->calls;
  seen->text = text;
  seen->caption = caption;
  seen->buttons = buttons;
  // While the box is on screen the thread's timers go on.
  int ticks = 0;
  // The timer counts into a local variable, so it has to be killed before this function returns.
  const uint32_t id = plat::SetThreadTimer(10, CountTick, &ticks);
  // The result is not checked here: if the wait runs out, ticksWhileShown stays below 2 and the
  // test's own expectation fails.
  yxtest::RunLoopUntil([&] { return ticks >= 2; }, 5000);
  plat::KillThreadTimer(id);
  seen->ticksWhileShown = ticks;
  return seen->answer;
}

TEST(ContractMessageBox, TheHostsHandlerGetsTheQuestionAndGivesTheAnswer) {
  // press is what the handler returns, in the host's YX_ constants; expected is what MessageBox
  // must make of it in the platform's constants. buttons is the button set alone, without the
  // modal flag that goes in with it.
  struct Case {
    uint32_t flags;
    uint32_t buttons;
    int32_t press;
    int32_t expected;
  };
  const Case cases[] = {
      {plat::kMbRetryCancel | plat::kMbTaskModal, YX_MB_RETRYCANCEL, YX_IDRETRY, plat::kIdRetry},
      {plat::kMbRetryCancel | plat::kMbTaskModal, YX_MB_RETRYCANCEL, YX_IDCANCEL, plat::kIdCancel},
      {plat::kMbOk | plat::kMbTaskModal, YX_MB_OK, YX_IDOK, plat::kIdOk},
  };
  for (const Case &c : cases) {
    BoxSeen seen;
    seen.answer = c.press;
    // Registered anew on each pass, because seen is a new object each time and the address given
    // before is no longer valid.
    YxHostSetPromptHandler(AnswerBox, &seen);
    EXPECT_EQ(plat::MessageBox(nullptr, "No response from workstation", "Communication error",
                               c.flags),
              c.expected);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.text, "No response from workstation");
    EXPECT_EQ(seen.caption, "Communication error");
    EXPECT_EQ(seen.buttons, c.buttons);
    EXPECT_GE(seen.ticksWhileShown, 2);
  }
  // The handler still holds the address of the last, now dead, BoxSeen; a later box would write
  // through it.
  YxHostSetPromptHandler(nullptr, nullptr);
}

TEST(ContractMessageBox, WithNobodyToAskTheBoxGetsTheAnswerThatNeverWaits) {
  // Without a handler the answer depends on the buttons: OK where that is the only one, Cancel
  // rather than Retry where both are offered.
  YxHostSetPromptHandler(nullptr, nullptr);
  EXPECT_EQ(plat::MessageBox(nullptr, "Internal error !!!", "Communication error",
                             plat::kMbOk | plat::kMbTaskModal),
            plat::kIdOk);
  EXPECT_EQ(plat::MessageBox(nullptr, "No response from workstation", "Communication error",
                             plat::kMbRetryCancel | plat::kMbTaskModal),
            plat::kIdCancel);
}

}  // namespace
