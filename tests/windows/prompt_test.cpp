// The blocking request through YXCOMM32.DLL on the real window system: the
// wait dialog is a real (invisible) dialog, the owner window is really
// disabled, and the questions are real message boxes that the test finds
// on its own thread and answers by pressing their buttons (the prompt
// handler of the test support is called from that search).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "support.h"
#include "yxcomm.h"
#include "yxcomm_host.h"

namespace {

struct Prompt {
  std::string text, caption;
  uint32_t buttons;
  DWORD tick;
  bool waitDialogShown;  // a "Dummy wait dialog" of this thread existed
  bool ownerEnabled;
};

std::vector<Prompt> g_prompts;
std::deque<int32_t> g_answers;
std::vector<int32_t> g_eventKinds;
HWND g_owner = nullptr;

BOOL CALLBACK FindWaitDialog(HWND window, LPARAM found) {
  char caption[64] = {};
  ::GetWindowTextA(window, caption, sizeof caption);
  if (std::strcmp(caption, "Dummy wait dialog") == 0) *reinterpret_cast<bool *>(found) = true;
  return TRUE;
}

int32_t YXAPI Answer(void *, const char *text, const char *caption, uint32_t buttons) {
  Prompt p{text, caption, buttons, ::GetTickCount(), false, false};
  ::EnumThreadWindows(::GetCurrentThreadId(), FindWaitDialog,
                      reinterpret_cast<LPARAM>(&p.waitDialogShown));
  p.ownerEnabled = g_owner != nullptr && ::IsWindowEnabled(g_owner);
  g_prompts.push_back(p);
  if (buttons == YX_MB_OK) return YX_IDOK;
  if (g_answers.empty()) return YX_IDCANCEL;
  const int32_t a = g_answers.front();
  g_answers.pop_front();
  return a;
}

void YXAPI OnEvent(int32_t kind, const CommEvent *) { g_eventKinds.push_back(kind); }

// A peer written by hand, run from a host timer while the request waits:
// it takes the request file addressed to it and answers with one part.
struct HandPeer {
  std::string dir;
  std::string name;
  std::vector<uint8_t> body;
  uint16_t code = 0;
  bool answered = false;
};

void Put32(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

void YXAPI PeerTick(uint32_t, void *context) {
  auto *peer = static_cast<HandPeer *>(context);
  if (peer->answered) return;
  const std::string mailbox = peer->dir + "\\" + peer->name;
  if (!yxtest::Exists(mailbox)) return;
  std::vector<uint8_t> request;
  try {
    request = yxtest::ReadBytes(mailbox);
  } catch (...) {
    return;  // the writer still has it: next tick
  }
  if (request.size() < 38) return;
  const int32_t id = int32_t(request[0] | request[1] << 8 | request[2] << 16 | request[3] << 24);
  ::DeleteFileA(mailbox.c_str());
  std::vector<uint8_t> part;
  Put32(part, uint32_t(id));
  part.push_back(0xFF);  // final part
  part.push_back(0xFF);
  const char sender[16] = "HANDPR";
  part.insert(part.end(), sender, sender + 16);
  part.push_back(uint8_t(peer->code));
  part.push_back(uint8_t(peer->code >> 8));
  part.insert(part.end(), peer->body.begin(), peer->body.end());
  char name[16];
  std::snprintf(name, sizeof name, "%08ld.rsp", long(id));
  const std::string temp = peer->dir + "\\part.tmp";
  yxtest::WriteBytes(temp, part);
  ::MoveFileA(temp.c_str(), (peer->dir + "\\" + name).c_str());
  peer->answered = true;
}

class BlockingOnWindows : public ::testing::Test {
 protected:
  void SetUp() override { YxHostSetPromptHandler(Answer, nullptr); }
  // A peer that answers gets all the time a loaded machine may need; the
  // silent one is asked about soon.
  void Open(int blockingTimeoutMs, const std::string &extra = "") {
    config_ = "CommDir=" + dir_.path() +
              ";MessageScanTime=50;AsyncRequestTimeout=30000;BlockingMessageScanTime=20"
              ";BlockingRequestTimeout=" + std::to_string(blockingTimeoutMs) + extra;
    comm_ = YxCommCreate(0, config_.c_str());
    ASSERT_NE(comm_, nullptr);
    ASSERT_EQ(YxCommCreateSocket(comm_, 7, "WINREQ", OnEvent), 1);
  }
  void TearDown() override {
    YxHostSetPromptHandler(nullptr, nullptr);
    if (g_owner != nullptr) ::DestroyWindow(g_owner);
    g_owner = nullptr;
  }

  yxtest::TempDir dir_;
  std::string config_;
  YXCOMM comm_ = nullptr;
};

TEST_F(BlockingOnWindows, SilentPeerAsksAgainAfterRetryAndGivesUpAtCancel) {
  Open(400);
  g_owner = ::CreateWindowExA(0, "STATIC", "owner", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                              nullptr, nullptr, ::GetModuleHandleA(nullptr), nullptr);
  ASSERT_NE(g_owner, nullptr);
  g_answers = {YX_IDRETRY, YX_IDCANCEL};
  char buffer[64] = {};
  int32_t length = -1;
  const DWORD start = ::GetTickCount();
  const int32_t result = YxCommSendRequestBlocking(comm_, g_owner, nullptr, "NOBODY", 1, 5, "hi",
                                                   2, buffer, sizeof buffer - 1, &length);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(length, 0);
  ASSERT_EQ(g_prompts.size(), 2u);
  for (const Prompt &p : g_prompts) {
    EXPECT_EQ(p.text, "No response from workstation");
    EXPECT_EQ(p.caption, "Communication error");
    EXPECT_EQ(p.buttons, uint32_t(YX_MB_RETRYCANCEL));
    EXPECT_TRUE(p.waitDialogShown);
    EXPECT_FALSE(p.ownerEnabled) << "the owner is disabled while the dialog runs";
  }
  // The first question after the timeout, the second a whole timeout
  // after Retry (the timer's own granularity allowed for).
  EXPECT_GE(g_prompts[0].tick - start, 350u);
  EXPECT_GE(g_prompts[1].tick - g_prompts[0].tick, 350u);
  EXPECT_TRUE(::IsWindowEnabled(g_owner));
  EXPECT_FALSE(yxtest::Exists(dir_ / "NOBODY")) << "the request is withdrawn";
  EXPECT_EQ(std::count(g_eventKinds.begin(), g_eventKinds.end(), CE_ERROR), 1);
}

TEST_F(BlockingOnWindows, AnswerArrivesIntoTheBufferWithoutAQuestion) {
  Open(30000);
  HandPeer peer{dir_.path(), "PEER", {'h', 'e', 'l', 'l', 'o'}, 0x0102};
  const uint32_t timer = YxHostSetTimer(20, PeerTick, &peer);
  ASSERT_NE(timer, 0u);
  char buffer[64];
  std::memset(buffer, 'x', sizeof buffer);
  int32_t length = -1;
  const int32_t result = YxCommSendRequestBlocking(comm_, nullptr, nullptr, "PEER", 1, 5, "q", 1,
                                                   buffer, 32, &length);
  YxHostKillTimer(timer);
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(peer.answered);
  ASSERT_EQ(length, 7);
  EXPECT_EQ(std::memcmp(buffer, "\x02\x01hello", 8), 0) << "code, body and a zero byte";
  EXPECT_TRUE(g_prompts.empty());
}

// Every tick of a zero timeout comes after the deadline, as the first tick
// of a wait whose window was slow to make does: the part that lies under
// the response name is claimed, and no question is asked about it.
TEST_F(BlockingOnWindows, APartThereIsTakenByALateTickWithoutAQuestion) {
  Open(0, ";FirstRequestId=777");
  std::vector<uint8_t> part;
  Put32(part, 777);
  part.push_back(0xFF);  // final part
  part.push_back(0xFF);
  const char sender[16] = "HANDPR";
  part.insert(part.end(), sender, sender + 16);
  part.push_back(4);
  part.push_back(0);
  part.insert(part.end(), {'c', 'a', 'm', 'e'});
  yxtest::WriteBytes(dir_ / "part.tmp", part);
  ASSERT_TRUE(::MoveFileA((dir_ / "part.tmp").c_str(), (dir_ / "00000777.rsp").c_str()));
  char buffer[64] = {};
  int32_t length = -1;
  const int32_t result = YxCommSendRequestBlocking(comm_, nullptr, nullptr, "PEER", 1, 5, "q", 1,
                                                   buffer, sizeof buffer - 1, &length);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(std::string(buffer, size_t(std::max(length, 0))), std::string("\x04\x00" "came", 6));
  EXPECT_TRUE(g_prompts.empty()) << "asked \"" << g_prompts[0].text << "\"";
}

TEST_F(BlockingOnWindows, ResponseBufferTooSmallIsToldInAnOkBoxAndNothingOverflows) {
  Open(30000);
  HandPeer peer{dir_.path(), "PEER", std::vector<uint8_t>(100, 'A'), 0};
  const uint32_t timer = YxHostSetTimer(20, PeerTick, &peer);
  ASSERT_NE(timer, 0u);
  std::vector<char> buffer(64, '#');
  int32_t length = -1;
  const int32_t size = 10;
  const int32_t result = YxCommSendRequestBlocking(comm_, nullptr, nullptr, "PEER", 1, 5, "q", 1,
                                                   buffer.data(), size, &length);
  YxHostKillTimer(timer);
  EXPECT_EQ(result, 1);
  ASSERT_EQ(g_prompts.size(), 1u);
  EXPECT_EQ(g_prompts[0].text, "Response buffer too small (124/10)");
  EXPECT_EQ(g_prompts[0].caption, "Communication error");
  EXPECT_EQ(g_prompts[0].buttons, uint32_t(YX_MB_OK));
  EXPECT_LE(length, size);
  for (size_t i = size + 1; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '#') << i;
}

}  // namespace
