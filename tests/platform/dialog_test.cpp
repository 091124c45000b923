// The modal wait dialog and the message box.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/unix/loop.h"
#include "support.h"
#include "yxcomm_host.h"

namespace plat = yx::plat;

namespace {

struct Seen {
  uint32_t message;
  uintptr_t wParam;
};

// What the procedures of these tests record. One dialog at a time per
// test, except in the nesting test, which has its own.
struct DialogLog {
  std::vector<Seen> seen;
  plat::Window window = nullptr;
  int timers = 0;
  int endAfter = 3;
  intptr_t endWith = 42;
  uint32_t setResult = 0;
  int placement[4] = {-1, -1, -1, -1};
  bool placed = false;
};
DialogLog g_log;

intptr_t LoggingProc(plat::Window w, uint32_t message, uintptr_t wParam, intptr_t) {
  g_log.seen.push_back({message, wParam});
  if (message == plat::kWmInitDialog) {
    g_log.window = w;
    g_log.setResult = plat::SetWindowTimer(w, 1, 5);
    plat::MoveWindow(w, 0, 0, 0, 0, false);
    g_log.placed = plat::unix_dialog::Placement(w, g_log.placement);
    return 1;
  }
  if (message == plat::kWmTimer) {
    if (++g_log.timers == g_log.endAfter) plat::EndDialog(w, g_log.endWith);
    return 1;
  }
  return message == plat::kWmNcDestroy ? 1 : 0;
}

}  // namespace

TEST(Dialog, InitTimersEndAndDestroyInOrder) {
  g_log = DialogLog{};
  intptr_t result = plat::RunWaitDialog(nullptr, LoggingProc);
  EXPECT_EQ(result, 42);
  EXPECT_EQ(g_log.setResult, 1u);
  ASSERT_EQ(g_log.seen.size(), 5u);
  EXPECT_EQ(g_log.seen[0].message, plat::kWmInitDialog);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(g_log.seen[i].message, plat::kWmTimer);
    EXPECT_EQ(g_log.seen[i].wParam, 1u) << "WM_TIMER carries the timer id";
  }
  EXPECT_EQ(g_log.seen[4].message, plat::kWmNcDestroy);
  EXPECT_TRUE(g_log.placed);
  EXPECT_EQ(g_log.placement[0], 0);
  EXPECT_EQ(g_log.placement[2], 0);
  // The dialog is gone, and so are its timers: nothing reaches the handle.
  EXPECT_FALSE(plat::KillWindowTimer(g_log.window, 1));
  EXPECT_EQ(plat::SetWindowTimer(g_log.window, 1, 5), 0u);
  YxHostRunFor(20);
  EXPECT_EQ(g_log.seen.size(), 5u);
}

TEST(Dialog, EndInsideInitAndRefusedProcedure) {
  EXPECT_EQ(plat::RunWaitDialog(nullptr, nullptr), -1);
  auto endAtOnce = [](plat::Window w, uint32_t message, uintptr_t, intptr_t) -> intptr_t {
    g_log.seen.push_back({message, 0});
    if (message == plat::kWmInitDialog) plat::EndDialog(w, 1);
    return 1;
  };
  g_log = DialogLog{};
  EXPECT_EQ(plat::RunWaitDialog(nullptr, endAtOnce), 1);
  ASSERT_EQ(g_log.seen.size(), 2u);
  EXPECT_EQ(g_log.seen[1].message, plat::kWmNcDestroy);
  // A window timer needs a live dialog of this thread.
  int notAWindow = 0;
  EXPECT_EQ(plat::SetWindowTimer(&notAWindow, 1, 5), 0u);
}

TEST(Dialog, QuitInsideTheModalLoopEndsItAndReachesTheOuterLoop) {
  g_log = DialogLog{};
  g_log.endAfter = -1;  // never ends by itself
  // The host's timers keep running in the modal loop; this one quits.
  auto quitter = [](uint32_t id, void *) {
    if (g_log.timers >= 2) {
      YxHostKillTimer(id);
      YxHostQuit(9);
    }
  };
  ASSERT_NE(YxHostSetTimer(2, quitter, nullptr), 0u);
  EXPECT_EQ(plat::RunWaitDialog(nullptr, LoggingProc), 0);
  ASSERT_FALSE(g_log.seen.empty());
  EXPECT_EQ(g_log.seen.back().message, plat::kWmNcDestroy);
  // The quit was posted again for the loop outside the dialog.
  EXPECT_EQ(YxHostRun(), 9);
}

namespace {

struct Nested {
  plat::Window outer = nullptr, inner = nullptr;
  int outerTimers = 0, outerTimersDuringInner = 0, innerTimers = 0;
  bool innerRunning = false;
  intptr_t innerResult = -7;
};
Nested g_nest;

intptr_t InnerProc(plat::Window w, uint32_t message, uintptr_t, intptr_t) {
  if (message == plat::kWmInitDialog) {
    g_nest.inner = w;
    plat::SetWindowTimer(w, 1, 2);
  } else if (message == plat::kWmTimer) {
    // End only once the outer dialog's timer has been seen in here.
    if (++g_nest.innerTimers >= 2 && g_nest.outerTimersDuringInner >= 2) plat::EndDialog(w, 5);
  }
  return 1;
}

intptr_t OuterProc(plat::Window w, uint32_t message, uintptr_t, intptr_t) {
  if (message == plat::kWmInitDialog) {
    g_nest.outer = w;
    plat::SetWindowTimer(w, 1, 3);
  } else if (message == plat::kWmTimer) {
    ++g_nest.outerTimers;
    if (g_nest.innerRunning) {
      ++g_nest.outerTimersDuringInner;
    } else if (g_nest.outerTimers == 1) {
      g_nest.innerRunning = true;
      g_nest.innerResult = plat::RunWaitDialog(w, InnerProc);
      g_nest.innerRunning = false;
      plat::EndDialog(w, 6);
    }
  }
  return 1;
}

}  // namespace

TEST(Dialog, NestedDialogsEachGetTheirOwnTimers) {
  g_nest = Nested{};
  // A safety net: a hung nesting ends by quit instead of hanging the test.
  uint32_t net = YxHostSetTimer(10000, [](uint32_t, void *) { YxHostQuit(99); }, nullptr);
  EXPECT_EQ(plat::RunWaitDialog(nullptr, OuterProc), 6);
  YxHostKillTimer(net);
  EXPECT_EQ(g_nest.innerResult, 5);
  EXPECT_NE(g_nest.inner, g_nest.outer);
  EXPECT_GE(g_nest.innerTimers, 2);
  EXPECT_GE(g_nest.outerTimersDuringInner, 2);
}

namespace {

struct PromptCall {
  int calls = 0;
  std::string text, caption;
  uint32_t buttons = 99;
  int32_t answer = 0;
};

int32_t YXAPI RecordingHandler(void *context, const char *text, const char *caption,
                               uint32_t buttons) {
  auto *p = static_cast<PromptCall *>(context);
  ++p->calls;
  p->text = text;
  p->caption = caption;
  p->buttons = buttons;
  return p->answer;
}

}  // namespace

TEST(MessageBox, WithoutHandlerTellsStderrAndNeverHangs) {
  PromptCall p;
  YxHostSetPromptHandler(RecordingHandler, &p);
  YxHostSetPromptHandler(nullptr, &p);  // back to the default
  testing::internal::CaptureStderr();
  int32_t ok = plat::MessageBox(nullptr, "Internal error !!!", "Communication error",
                                plat::kMbTaskModal | plat::kMbOk);
  int32_t retry = plat::MessageBox(nullptr, "No response from workstation",
                                   "Communication error",
                                   plat::kMbTaskModal | plat::kMbRetryCancel);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ok, YX_IDOK);
  EXPECT_EQ(retry, YX_IDCANCEL);
  EXPECT_EQ(p.calls, 0);
  EXPECT_NE(err.find("Communication error"), std::string::npos);
  EXPECT_NE(err.find("Internal error !!!"), std::string::npos);
  EXPECT_NE(err.find("No response from workstation"), std::string::npos);
}
