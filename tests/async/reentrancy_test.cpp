// A host callback that runs the loop itself: the nested scan cycles skip
// exactly the activity whose callback is running, and nothing else.
#include <gtest/gtest.h>

#include <string>

#include "recorder.h"
#include "support.h"
#include "yxcomm.h"
#include "yxcomm_host.h"

namespace {

using asynctest::Event;
using asynctest::Rec;
using asynctest::RecordEvent;
using asynctest::RequestFileBytes;
using asynctest::ResponseFileBytes;
using asynctest::ResponseName;
using yxtest::TempDir;

struct Case {
  const char *name;
  int32_t trigger;  // the kind whose callback runs the loop
  // Whether nested cycles deliver each kind.
  bool request, response, error, slb, idle;
};

const Case kCases[] = {
    //  name        trigger      request response error  slb    idle
    {"Request", CE_REQUEST, false, true, true, false, true},
    {"Response", CE_RESPONSE, true, false, true, true, true},
    {"Error", CE_ERROR, true, true, false, true, true},
    {"Slb", CE_SLB, true, false, true, false, true},
    {"Idle", CE_IDLE, true, true, true, true, false},
};

class Reentrancy : public ::testing::TestWithParam<Case> {
 protected:
  TempDir dir;
  YXCOMM comm = nullptr;

  int32_t Send(const char *peer) { return YxCommSendRequest(comm, nullptr, peer, 1, 1, "q", 1); }
  void Answer(int32_t id) {
    yxtest::WriteBytes(dir / ResponseName(id), ResponseFileBytes(id, 0xFFFF, "PEER", 0, "a"));
  }
  void Mailbox(int32_t id) {
    yxtest::WriteBytes(dir / "ME", RequestFileBytes(id, ResponseName(id), "PEER", 0, "r"));
  }
};

TEST_P(Reentrancy, NestedCyclesSkipOnlyWhatTheRunningCallbackOwns) {
  const Case c = GetParam();
  // Every request fails at its first cycle without a response: the errors
  // need no waiting.
  comm = YxCommCreate(
      0, ("CommDir=" + dir.path() + ";AsyncRequestTimeout=-1;MessageScanTime=2").c_str());
  ASSERT_NE(comm, nullptr);
  Rec().comm = comm;
  ASSERT_EQ(YxCommCreateSocket(comm, 1, "ME", RecordEvent), 1);

  // Something of every kind waits before the first cycle.
  yxtest::WriteText(dir / "SLBSLB.slb", "");
  Mailbox(1);
  Answer(Send("PEER"));
  Send("GONE");

  bool triggered = false;
  int32_t nestedErrorId = 0, nestedResponseId = 0;
  Rec().hook = [&](const Event &e) {
    if (triggered || e.kind != c.trigger || e.depth != 0) return;
    triggered = true;
    // A fresh one of each for the nested cycles to take.
    Mailbox(2);
    nestedResponseId = Send("PEER");
    Answer(nestedResponseId);
    nestedErrorId = Send("GONE");
    EXPECT_EQ(YxCommIsInCallback(comm), 1);
    YxHostRunFor(300);
    // A loaded machine (or Wine's coarse timers) may give fewer cycles in
    // that time; the SLB count needs twenty-one, so wait for them, bounded.
    auto nestedIdles = [] {
      size_t n = 0;
      for (const Event &x : Rec().events) n += (x.depth == 1 && x.kind == CE_IDLE) ? 1 : 0;
      return n;
    };
    for (int i = 0; c.idle && nestedIdles() < 21 && i < 100; ++i) YxHostRunFor(50);
    EXPECT_EQ(YxCommIsInCallback(comm), 1);
  };
  ASSERT_TRUE(yxtest::RunLoopUntil([&] { return triggered; }, 10000)) << c.name;
  EXPECT_EQ(YxCommIsInCallback(comm), 0);

  auto nested = [&](int32_t kind) {
    size_t n = 0;
    for (const Event &e : Rec().events) n += (e.depth == 1 && e.kind == kind) ? 1 : 0;
    return n;
  };
  if (c.idle) {
    ASSERT_GE(nested(CE_IDLE), 21u) << "too few nested cycles to judge the SLB count";
  }
  EXPECT_EQ(nested(CE_REQUEST) > 0, c.request) << c.name;
  EXPECT_EQ(nested(CE_RESPONSE) > 0, c.response) << c.name;
  EXPECT_EQ(nested(CE_ERROR) > 0, c.error) << c.name;
  EXPECT_EQ(nested(CE_SLB) > 0, c.slb) << c.name;
  EXPECT_EQ(nested(CE_IDLE) > 0, c.idle) << c.name;
  for (const Event &e : Rec().events) {
    EXPECT_EQ(e.inCallback, 1) << c.name << " kind " << e.kind;
  }

  // What was skipped is not lost: it comes once the callback has returned.
  auto outside = [&](int32_t kind, int32_t id) {
    for (const Event &e : Rec().events)
      if (e.kind == kind && e.requestId == id && e.depth == 0) return true;
    return false;
  };
  ASSERT_TRUE(yxtest::RunLoopUntil(
      [&] {
        bool ok = true;
        if (!c.request) ok = ok && outside(CE_REQUEST, 2);
        if (!c.response) ok = ok && outside(CE_RESPONSE, nestedResponseId);
        if (!c.error) ok = ok && outside(CE_ERROR, nestedErrorId);
        return ok;
      },
      10000))
      << c.name;
  YxCommDestroy(comm);
}

INSTANTIATE_TEST_SUITE_P(EachFlag, Reentrancy, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &param) {
                           return std::string(param.param.name);
                         });

TEST(ReentrancyCount, CyclesInsideTheRequestCallbackAreNotCountedTowardsTheSlbScan) {
  TempDir dir;
  YXCOMM comm = YxCommCreate(
      0, ("CommDir=" + dir.path() + ";AsyncRequestTimeout=60000;MessageScanTime=2").c_str());
  ASSERT_EQ(YxCommCreateSocket(comm, 1, "ME", RecordEvent), 1);
  yxtest::WriteText(dir / "SLBSLB.slb", "");
  yxtest::WriteBytes(dir / "ME", RequestFileBytes(1, ResponseName(1), "PEER", 0, ""));
  Rec().hook = [](const Event &e) {
    if (e.kind == CE_REQUEST) YxHostRunFor(100);
  };
  ASSERT_TRUE(yxtest::RunLoopUntil([] { return Rec().Count(CE_SLB) == 1; }, 10000));
  size_t nestedCycles = 0;
  for (const Event &e : Rec().events) nestedCycles += e.depth == 1 && e.kind == CE_IDLE;
  ASSERT_GT(nestedCycles, 0u);
  // The request came in cycle 1, which counts; its nested cycles do not.
  EXPECT_EQ(Rec().OfKind(CE_SLB)[0].cycle, int(20 + nestedCycles));
  YxCommDestroy(comm);
}

// With MessagesPerScan a cycle hands over several events of one kind, each
// in a callback of its own. A callback that runs the loop (or makes a
// blocking request) lets no nested cycle take over the rest of that kind:
// none of them comes at depth 1, and the outer cycle goes on with them, in
// their order, once the callback has returned.
struct ManyCase {
  const char *name;
  int32_t trigger;  // the kind whose first callback runs the loop or blocks
  bool blocking;
};
void PrintTo(const ManyCase &c, std::ostream *os) { *os << c.name; }

class ReentrancyPerScan : public ::testing::TestWithParam<ManyCase> {};

TEST_P(ReentrancyPerScan, ACallbackInTheMiddleOfACyclesMessagesHoldsBackOnlyTheRestOfItsKind) {
  const ManyCase c = GetParam();
  Rec() = asynctest::Recorder{};
  TempDir main, t1, t2;
  YXCOMM comm = YxCommCreate(0, ("CommDir=" + main.path() +
                                 ";AsyncRequestTimeout=60000;MessageScanTime=2;"
                                 "BlockingMessageScanTime=2;BlockingRequestTimeout=60000;"
                                 "MessagesPerScan=3")
                                    .c_str());
  ASSERT_NE(comm, nullptr);
  ASSERT_EQ(YxCommAddCommDir(comm, "T1", t1.path().c_str()), 1);
  ASSERT_EQ(YxCommAddCommDir(comm, "T2", t2.path().c_str()), 1);
  Rec().comm = comm;
  ASSERT_EQ(YxCommCreateSocket(comm, 1, "ME", RecordEvent), 1);
  // Three requests to take in and three answers to hand over, all there
  // before the first cycle.
  const TempDir *dirs[] = {&main, &t1, &t2};
  const char *names[] = {nullptr, "T1", "T2"};
  int32_t last = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string d = dirs[i]->path();
    yxtest::WriteBytes(d + "/ME", RequestFileBytes(10 + i, ResponseName(10 + i), "PEER", 0, "r"));
    last = YxCommSendRequest(comm, names[i], "PEER", 1, 1, "q", 1);
    ASSERT_GT(last, 0);
    yxtest::WriteBytes(d + "/" + ResponseName(last), ResponseFileBytes(last, 0xFFFF, "PEER", 0, "a"));
  }
  bool triggered = false;
  std::string blocked;
  Rec().hook = [&](const Event &e) {
    if (triggered || e.kind != c.trigger || e.depth != 0) return;
    triggered = true;
    if (!c.blocking) {
      YxHostRunFor(100);
      return;
    }
    // Its answer is there already: the wait's first tick takes it.
    const int32_t id = last + 1;
    yxtest::WriteBytes(main / ResponseName(id), ResponseFileBytes(id, 0xFFFF, "PEER", 7, "blk"));
    char response[64] = {};
    int32_t length = 0;
    if (YxCommSendRequestBlocking(comm, nullptr, nullptr, "PEER", 1, 5, "b", 1, response,
                                  int32_t(sizeof response - 1), &length) == 1)
      blocked.assign(response, size_t(length));
  };
  ASSERT_TRUE(yxtest::RunLoopUntil(
      [] { return Rec().Count(CE_REQUEST) == 3 && Rec().Count(CE_RESPONSE) == 3; }, 10000))
      << c.name;
  Rec().hook = nullptr;
  EXPECT_TRUE(triggered);
  if (c.blocking) {
    EXPECT_EQ(blocked, std::string("\x07\x00" "blk", 5));
  }

  std::vector<std::string> requestDirs;
  std::vector<int32_t> responseIds;
  for (const Event &e : Rec().events) {
    if (e.kind == c.trigger || c.blocking) {
      EXPECT_EQ(e.depth, 0) << "kind " << e.kind << " inside a callback of kind " << c.trigger;
    }
    if (e.kind == CE_REQUEST) requestDirs.push_back(e.dirName.empty() ? "M" : e.dirName);
    if (e.kind == CE_RESPONSE) responseIds.push_back(e.requestId);
  }
  // The same cycle goes on with the other two once the callback returns:
  // they are the next two events outside it.
  std::vector<int32_t> after;
  bool seen = false;
  for (const Event &e : Rec().events) {
    if (e.depth != 0 || after.size() == 2) continue;
    if (seen) after.push_back(e.kind);
    seen = seen || e.kind == c.trigger;
  }
  EXPECT_EQ(after, (std::vector<int32_t>{c.trigger, c.trigger}));
  EXPECT_EQ(requestDirs, (std::vector<std::string>{"M", "T1", "T2"}));
  EXPECT_EQ(responseIds, (std::vector<int32_t>{last, last - 1, last - 2}));
  YxCommDestroy(comm);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReentrancyPerScan,
    ::testing::Values(ManyCase{"RequestRunsTheLoop", CE_REQUEST, false},
                      ManyCase{"ResponseRunsTheLoop", CE_RESPONSE, false},
                      ManyCase{"RequestBlocks", CE_REQUEST, true},
                      ManyCase{"ResponseBlocks", CE_RESPONSE, true}),
    [](const ::testing::TestParamInfo<ManyCase> &i) { return std::string(i.param.name); });

}  // namespace
