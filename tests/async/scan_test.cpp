// The scan cycle, driven one cycle at a time: claims, the queue, failures,
// the walk's safety against the host's callbacks, and the SLB schedule and
// scan. Deadlines across the wrap of the tick count: scan_wrap_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "async/deliver.h"
#include "async/pending.h"
#include "async/scan.h"
#include "async/socket.h"
#include "files/msgfile.h"
#include "platform/platform.h"
#include "recorder.h"
#include "support.h"
#include "yxcomm.h"
#include "yxcomm_host.h"

namespace {

using asynctest::Rec;
using asynctest::RecordEvent;
using asynctest::ResponseFileBytes;
using asynctest::ResponseName;
using yxtest::Exists;
using yxtest::ListDir;
using yxtest::ReadBytes;
using yxtest::TempDir;
namespace fs = std::filesystem;

class Scan : public ::testing::Test {
 protected:
  void Open(int32_t timeoutMs, const std::string &extra = "") {
    comm = YxCommCreate(0, ("CommDir=" + dir.path() + ";AsyncRequestTimeout=" +
                            std::to_string(timeoutMs) + ";MessageScanTime=5" + extra)
                               .c_str());
    ASSERT_NE(comm, nullptr);
    Rec().comm = comm;
    ASSERT_EQ(YxCommCreateSocket(comm, 4, "ME", RecordEvent), 1);
  }
  void TearDown() override { YxCommDestroy(comm); }
  int32_t Send(const char *peer, const char *dirName = nullptr) {
    return YxCommSendRequest(comm, dirName, peer, 1, 1, "q", 1);
  }
  void Answer(int32_t id, uint16_t finalPart, const std::string &body,
              const std::string &where = "") {
    yxtest::WriteBytes((where.empty() ? dir.path() : where) + "/" + ResponseName(id),
                       ResponseFileBytes(id, finalPart, "PEER", 0x77, body));
  }
  void Cycles(int n) {
    for (int i = 0; i < n; ++i) yx::ScanTick();
  }
  // Returns once the library's clock is past `tick` (a deadline, or a
  // refusal plus the retry's pace); the loop does not run meanwhile.
  void PassTick(uint32_t tick) {
    const bool passed = yxtest::WaitUntil(
        [&] { return yx::TickPassed(YxHostTickCount(), tick); }, 10000);
    ASSERT_TRUE(passed) << "the tick count never passed " << tick;
  }
  // Names in the directory that are claims.
  std::vector<std::string> Claims(const std::string &path) {
    std::vector<std::string> out;
    for (const auto &n : ListDir(path))
      if (n.size() == 12 && n.substr(8) == ".rs!") out.push_back(n);
    return out;
  }
  TempDir dir, cc;
  YXCOMM comm = nullptr;
};

// Claiming and delivering are two steps. The first cycle takes the file away from its response
// name and leaves one claim but no event; the second reports it, ends the request and removes the
// claim.
TEST_F(Scan, AHandWrittenResponseIsClaimedInOneCycleAndDeliveredInTheNext) {
  Open(60000);
  int32_t id = Send("PEER");
  Answer(id, 0xFFFF, "the answer");
  Cycles(1);
  EXPECT_EQ(Rec().Count(CE_RESPONSE), 0u);
  EXPECT_FALSE(Exists(dir / ResponseName(id)));
  ASSERT_EQ(Claims(dir.path()).size(), 1u);
  Cycles(1);
  auto got = Rec().OfKind(CE_RESPONSE);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].requestId, id);
  EXPECT_TRUE(got[0].dirNameNull);
  EXPECT_EQ(got[0].peerName, "PEER");
  EXPECT_EQ(got[0].code, 0x77);
  EXPECT_EQ(got[0].data, "the answer");
  EXPECT_TRUE(got[0].zeroAfterData);
  EXPECT_EQ(got[0].lastPart, 65535u);
  EXPECT_EQ(got[0].inCallback, 1);
  EXPECT_EQ(YxCommIsRequestPending(comm, id), 0);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"PEER"});  // only the mailbox
}

// Both parts use the same id and so the same file name. The second can be written only because the
// claim of the first has freed that name.
TEST_F(Scan, PartsKeepTheRequestAndAnyNonzeroMarkIsFinal) {
  Open(60000);
  int32_t id = Send("PEER");
  Answer(id, 0, "one");
  // One cycle to claim and one to deliver. The mark 0 leaves the record pending, which the next
  // part needs.
  Cycles(2);
  EXPECT_EQ(YxCommIsRequestPending(comm, id), 1);
  Answer(id, 1, "two");  // a foreign writer's final mark
  Cycles(2);
  auto got = Rec().OfKind(CE_RESPONSE);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].lastPart, 0u);
  EXPECT_EQ(got[1].lastPart, 1u);
  EXPECT_EQ(YxCommIsRequestPending(comm, id), 0);
}

// The copy holds what the cycle read: the header and the body delivered.
TEST_F(Scan, ALongBodyIsDeliveredAndCopiedAsItsFirst16384Bytes) {
  Open(60000, ";CCDir=" + cc.path());
  int32_t id = Send("PEER");
  std::string body(20000, 'r');
  Answer(id, 0xFFFF, body);
  Cycles(2);
  auto got = Rec().OfKind(CE_RESPONSE);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].length, 16384);
  EXPECT_EQ(got[0].data, body.substr(0, 16384));
  EXPECT_TRUE(got[0].zeroAfterData);
  auto copies = ListDir(cc.path());
  ASSERT_EQ(copies.size(), 1u);
  auto read = ResponseFileBytes(id, 0xFFFF, "PEER", 0x77, body);
  read.resize(24 + 16384);
  EXPECT_EQ(ReadBytes(cc / copies[0]), read);
}

TEST_F(Scan, TimeoutComesAtTheFirstCycleAfterTheDeadline) {
  Open(300);
  int32_t id = Send("NOBODY");
  // The value is copied out now because the record is gone once the error has been delivered.
  const uint32_t deadline = yx::FindPending(id)->deadline;
  bool failed = false;
  // The bound keeps a scan that never reports the error from hanging the test: 1000 rounds of at
  // least 5 ms are well beyond the 300 ms timeout.
  for (int i = 0; i < 1000 && !failed; ++i) {
    // The cycle reads the clock somewhere between these two samples. If it failed the request, the
    // later sample must be past the deadline; if it did not, the earlier one must not be. Testing
    // the opposite samples would fail by chance when the deadline falls within the cycle.
    uint32_t before = YxHostTickCount();
    Cycles(1);
    uint32_t after = YxHostTickCount();
    failed = Rec().Count(CE_ERROR) == 1;
    if (failed)
      EXPECT_TRUE(yx::TickPassed(after, deadline));
    else
      EXPECT_FALSE(yx::TickPassed(before, deadline)) << "no error past the deadline";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(failed);
  auto e = Rec().OfKind(CE_ERROR)[0];
  EXPECT_EQ(e.requestId, id);
  EXPECT_EQ(e.code, -1);
  EXPECT_STREQ(e.data.c_str(), "COMMERR:Timeout");
  // The length counts the closing zero: 15 characters and 1 make 16.
  EXPECT_EQ(e.length, 16);
  EXPECT_TRUE(e.zeroAfterData);
  EXPECT_EQ(e.peerName, "NOBODY");
  EXPECT_TRUE(e.dirNameNull);
  EXPECT_EQ(e.lastPart, 1u);
  EXPECT_EQ(e.inCallback, 1);
  EXPECT_EQ(YxCommIsRequestPending(comm, id), 0);
}

// The scan looks for the response before it judges the deadline, and a claimed response waiting
// for delivery in the second cycle is not timed out either.
TEST_F(Scan, APresentResponseIsClaimedEvenPastTheDeadline) {
  Open(-1);  // every deadline has passed at once
  int32_t id = Send("PEER");
  Answer(id, 0xFFFF, "late");
  Cycles(2);
  EXPECT_EQ(Rec().Count(CE_ERROR), 0u);
  ASSERT_EQ(Rec().Count(CE_RESPONSE), 1u);
}

TEST_F(Scan, AResponseWhoseClaimNameIsTakenWaitsPastTheDeadlineForTheNextName) {
  Open(-1);
  int32_t id = Send("PEER");
  Answer(id, 0xFFFF, "late");
  // The names the next claim may draw are other requesters' claims (the
  // intake draws from the same numbers, one before the claim).
  const uint32_t next = yx::NextOwnNumber() + 1;
  std::vector<std::string> taken;
  for (uint32_t n = next; n != next + 2; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.rs!", static_cast<unsigned long>(n));
    taken.push_back(name);
    yxtest::WriteText(dir / name, "another's");
  }
  Cycles(1);
  EXPECT_EQ(Rec().Count(CE_ERROR), 0u) << "its answer lies under the response name";
  EXPECT_TRUE(Exists(dir / ResponseName(id)));
  Cycles(2);
  ASSERT_EQ(Rec().Count(CE_RESPONSE), 1u);
  EXPECT_EQ(Rec().OfKind(CE_RESPONSE)[0].data, "late");
  for (const std::string &name : taken)
    EXPECT_EQ(yxtest::ReadText(dir / name), "another's") << "a claim is never replaced";
}

TEST_F(Scan, AVanishedDirectoryFailsAtOnceWithNetworkError) {
  Open(60000);
  std::string table = dir / "table";
  ASSERT_TRUE(fs::create_directory(table));
  ASSERT_EQ(YxCommAddCommDir(comm, "BACKUP", table.c_str()), 1);
  int32_t id = Send("PEER", "BACKUP");
  // With the directory in place a missing response is no error, however often the scan looks. The
  // timeout of 60 seconds also rules out that the error below is a timeout.
  Cycles(3);
  EXPECT_EQ(Rec().Count(CE_ERROR), 0u);
  fs::remove_all(table);
  Cycles(1);
  auto errors = Rec().OfKind(CE_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].requestId, id);
  EXPECT_STREQ(errors[0].data.c_str(), "COMMERR:Network error");
  EXPECT_EQ(errors[0].length, 22);
  EXPECT_EQ(errors[0].dirName, "BACKUP");
  EXPECT_EQ(YxCommIsRequestPending(comm, id), 0);
}

// The queue entry outlives the record it was claimed for. Delivery must therefore work without
// that record, and a final part must not end another request merely because its record has the
// same address.
TEST_F(Scan, AClaimedFileOfACancelledRequestIsStillDeliveredAndRemovesNobodyElse) {
  Open(60000);
  int32_t first = Send("PEER");
  Answer(first, 0xFFFF, "for the cancelled one");
  Cycles(1);  // claimed and queued
  // The record is freed while its response is still queued. The event below still carries the id
  // of the first request.
  YxCommCancelAllRequests(comm, "PEER");
  // A new record, perhaps where the freed one lay.
  int32_t second = Send("OTHER");
  Cycles(1);
  auto got = Rec().OfKind(CE_RESPONSE);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].requestId, first);
  EXPECT_EQ(YxCommIsRequestPending(comm, second), 1);
}

TEST_F(Scan, QueueDeliversInTheOrderClaimedAndNothingAfterTheFinalPart) {
  Open(60000);
  const yx::PendingRequest *owner = yx::FindPending(Send("PEER"));
  const yx::PendingRequest *other = yx::FindPending(Send("OTHER"));
  // The files carry the ids 0 to 4, not those of the two requests. The event's id is taken from
  // the file, so the numbers show which claim was delivered, while the pointer given to
  // QueueResponse decides which request it belongs to.
  auto claim = [&](int n, uint16_t finalPart) {
    std::string path = dir / ("claim" + std::to_string(n));
    yxtest::WriteBytes(path, ResponseFileBytes(n, finalPart, "PEER", 0, "b" + std::to_string(n)));
    return path;
  };
  ASSERT_TRUE(yx::QueueResponse(owner, claim(0, 0).c_str()));
  ASSERT_TRUE(yx::QueueResponse(owner, claim(1, 0).c_str()));
  // Delivers 0 and frees its slot, so the following claims are queued while 1 still waits.
  yx::TakeResponse();
  // Claimed after 1, while the first slot is free again: still after 1.
  ASSERT_TRUE(yx::QueueResponse(owner, claim(2, 0xFFFF).c_str()));
  // Queued behind the final part: never delivered, and its file goes.
  const std::string stray = claim(3, 0);
  ASSERT_TRUE(yx::QueueResponse(owner, stray.c_str()));
  ASSERT_TRUE(yx::QueueResponse(other, claim(4, 0xFFFF).c_str()));
  // TakeResponse returns false only when the queue is empty. The loop delivers 1 and 2, drops 3
  // because 2 ended its owner, and delivers 4, which belongs to the other request.
  while (yx::TakeResponse()) {
  }
  std::vector<int32_t> ids;
  for (const auto &e : Rec().OfKind(CE_RESPONSE)) ids.push_back(e.requestId);
  EXPECT_EQ(ids, (std::vector<int32_t>{0, 1, 2, 4}));
  EXPECT_FALSE(Exists(stray));
  EXPECT_EQ(yx::QueuedResponses(), 0);

  // Round the ring more than once, then full.
  const yx::PendingRequest *third = yx::FindPending(Send("THIRD"));
  // No file "x" exists: queueing does not open the file, so the ring can be filled with paths
  // alone.
  for (int i = 0; i < yx::kResponseQueueSlots; ++i)
    ASSERT_TRUE(yx::QueueResponse(third, (dir / "x").c_str())) << i;
  EXPECT_FALSE(yx::CanQueueResponse());
  EXPECT_FALSE(yx::QueueResponse(third, (dir / "y").c_str()));
  EXPECT_EQ(yx::QueuedResponses(), yx::kResponseQueueSlots);
  while (yx::TakeResponse()) {
  }
}

TEST_F(Scan, WithTheQueueFullAResponseStaysUnderItsNameAndDoesNotTimeOut) {
  Open(20);
  int32_t id = Send("PEER");
  const int32_t fillerId = Send("FILLER");
  const yx::PendingRequest *filler = yx::FindPending(fillerId);
  for (int i = 0; i < yx::kResponseQueueSlots; ++i)
    ASSERT_TRUE(yx::QueueResponse(filler, (dir / "missing").c_str()));
  Answer(id, 0xFFFF, "x");
  // Delivery held back, as inside a response callback: no room for a claim,
  // past the deadline.
  yx::SetFlag(yx::Flag::Response, true);
  PassTick(yx::FindPending(id)->deadline);
  Cycles(2);
  yx::SetFlag(yx::Flag::Response, false);
  EXPECT_TRUE(Exists(dir / ResponseName(id)));
  EXPECT_TRUE(Claims(dir.path()).empty());
  EXPECT_EQ(YxCommIsRequestPending(comm, id), 1);
  EXPECT_EQ(Rec().Count(CE_ERROR), 0u) << "the filler waits in the queue, the answer in its file";
  // The queue drains: none of the filler's files opens, and once its first
  // has been refused for a request timeout the filler ends, and all it had
  // queued goes with it. Then the response is claimed and delivered.
  EXPECT_FALSE(yx::TakeResponse());
  PassTick(YxHostTickCount() + 20);  // its request timeout since that refusal
  ASSERT_TRUE(yx::TakeResponse());
  EXPECT_EQ(yx::QueuedResponses(), 0);
  ASSERT_EQ(Rec().Count(CE_ERROR), 1u);
  EXPECT_EQ(Rec().OfKind(CE_ERROR)[0].requestId, fillerId);
  Cycles(2);
  auto got = Rec().OfKind(CE_RESPONSE);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].requestId, id);
  EXPECT_EQ(YxCommIsRequestPending(comm, id), 0);
}

// A part whose turn in the queue comes after its request's deadline (one
// delivery a cycle) and that does not open at its first try, as one its
// writer holds a moment longer, is tried again for a request timeout.
TEST_F(Scan, APartRefusedWhenItsTurnComesLateIsTriedAgain) {
  Open(300);
  const int32_t id = Send("PEER");
  const std::string claim = dir / "later.rs!";
  ASSERT_TRUE(yx::QueueResponse(yx::FindPending(id), claim.c_str()));
  PassTick(yx::FindPending(id)->deadline);
  EXPECT_FALSE(yx::TakeResponse());
  const uint32_t refused = YxHostTickCount();
  EXPECT_EQ(Rec().Count(CE_ERROR), 0u);
  yxtest::WriteBytes(claim, ResponseFileBytes(id, 0xFFFF, "PEER", 0x77, "held"));
  PassTick(refused + 20);  // the retry's pace
  ASSERT_TRUE(yx::TakeResponse());
  ASSERT_EQ(Rec().Count(CE_RESPONSE), 1u);
  EXPECT_EQ(Rec().OfKind(CE_RESPONSE)[0].data, "held");
  EXPECT_EQ(Rec().Count(CE_ERROR), 0u);
}

// A claimed part that never opened ends its request; inside the host's
// error callback, where no request fails, the request is marked, and no
// later part of it is claimed or delivered before it ends.
TEST_F(Scan, APartLostInsideTheErrorCallbackEndsItsRequestBeforeAnyLaterPart) {
  Open(20);
  const int32_t id = Send("PEER");
  ASSERT_TRUE(yx::QueueResponse(yx::FindPending(id), (dir / "gone.rs!").c_str()));
  yx::SetFlag(yx::Flag::Error, true);
  EXPECT_FALSE(yx::TakeResponse());  // refused the first time: tried again
  PassTick(YxHostTickCount() + 20);   // the retry's pace, and its request timeout
  Answer(id, 0xFFFF, "after the lost part");
  Cycles(3);
  EXPECT_EQ(yx::QueuedResponses(), 0);
  EXPECT_TRUE(Exists(dir / ResponseName(id))) << "no part is claimed after the lost one";
  EXPECT_EQ(Rec().Count(CE_ERROR), 0u) << "no request fails inside the error callback";
  yx::SetFlag(yx::Flag::Error, false);
  Cycles(2);
  ASSERT_EQ(Rec().Count(CE_ERROR), 1u);
  EXPECT_STREQ(Rec().OfKind(CE_ERROR)[0].data.c_str(), "COMMERR:Timeout");
  EXPECT_EQ(Rec().Count(CE_RESPONSE), 0u);
  EXPECT_EQ(YxCommIsRequestPending(comm, id), 0);
}

TEST_F(Scan, AnErrorCallbackThatCancelsTheNextRecordOrSendsAnotherIsSafe) {
  Open(-1);
  // The walk goes newest first: BBB's error comes first and cancels AAA,
  // the record noted as next; the request it sends is not visited.
  Send("AAA");
  int32_t b = Send("BBB");
  int32_t sentInside = 0;
  // The hook runs inside the walk over the pending records. Cancelling AAA frees the very record
  // the walk would visit next, so the walk's note of it has to move on with the removal.
  Rec().hook = [&](const asynctest::Event &e) {
    if (e.kind != CE_ERROR || e.requestId != b) return;
    YxCommCancelAllRequests(comm, "AAA");
    sentInside = Send("CCC");
  };
  Cycles(1);
  auto errors = Rec().OfKind(CE_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].requestId, b);
  // Only CCC is left: BBB has failed and AAA was cancelled without an error.
  EXPECT_EQ(yx::PendingCount(), 1);
  EXPECT_EQ(YxCommIsRequestPending(comm, sentInside), 1);
  // CCC's deadline had passed when it was sent, so the next cycle fails it. The hook ignores this
  // error because its id is not b.
  Cycles(1);
  EXPECT_EQ(Rec().Count(CE_ERROR), 2u);
  EXPECT_EQ(yx::PendingCount(), 0);
}

// The callback frees the record whose error is being reported. After it returns, the walk must
// neither use that record nor remove it a second time.
TEST_F(Scan, AnErrorCallbackThatCancelsItsOwnRecord) {
  Open(-1);
  Send("AAA");
  Rec().hook = [&](const asynctest::Event &e) {
    if (e.kind == CE_ERROR) YxCommCancelAllRequests(comm, "AAA");
  };
  Cycles(1);
  EXPECT_EQ(Rec().Count(CE_ERROR), 1u);
  EXPECT_EQ(yx::PendingCount(), 0);
}

TEST_F(Scan, WhileABlockingRequestWaitsCyclesDoNothingAndDoNotCount) {
  Open(-1);
  yxtest::WriteText(dir / "ABCDEF.slb", "");
  yxtest::WriteBytes(dir / "ME", asynctest::RequestFileBytes(1, "00000001.rsp", "P", 1, ""));
  Send("PEER");
  // Any id other than 0 marks a blocking request as waiting. The overdue request, the waiting
  // mailbox and the SLB file would each cause an event in a working cycle; even idle events are
  // absent.
  yx::SetBlockingRequestId(77);
  Cycles(40);
  EXPECT_EQ(Rec().events.size(), 0u);
  EXPECT_TRUE(Exists(dir / "ME"));
  EXPECT_EQ(yx::PendingCount(), 1);
  yx::SetBlockingRequestId(0);
  // The count towards the SLB scan begins after the wait: 19 cycles bring nothing and the
  // twentieth reports the file.
  Cycles(19);
  EXPECT_EQ(Rec().Count(CE_SLB), 0u);
  Cycles(1);
  EXPECT_EQ(Rec().Count(CE_SLB), 1u);
}

TEST_F(Scan, SlbFilesMainDirectoryFirstThenTheTableInOrderEveryTwentiethCycle) {
  Open(60000, ";CCDir=" + cc.path());
  std::string t1 = dir / "t1", t2 = dir / "t2";
  ASSERT_TRUE(fs::create_directory(t1));
  ASSERT_TRUE(fs::create_directory(t2));
  ASSERT_EQ(YxCommAddCommDir(comm, "FIRST", t1.c_str()), 1);
  // The directory is added with a trailing slash, yet the path reported below has a single
  // separator.
  ASSERT_EQ(YxCommAddCommDir(comm, "SECOND", (t2 + "/").c_str()), 1);
  // SECOND gets its file before FIRST and before the main directory, so the order of creation
  // cannot produce the expected order.
  yxtest::WriteText(t2 + "/ZZZZZZ.slb", "");
  yxtest::WriteText(t1 + "/ABCDEF.SLB", "");  // the pattern ignores case
  yxtest::WriteText(dir / "MAIN01.slb", "m");
  yxtest::WriteText(dir / "ABC.DE.slb", "");   // ten characters: cut at the first dot
  yxtest::WriteText(dir / "ABC.slb", "");      // seven: not reported
  yxtest::WriteText(dir / "ABCDEFG.slb", "");  // eleven: not reported
  ASSERT_TRUE(fs::create_directory(dir / "DIRDIR.slb"));  // not a file
  Cycles(19);
  EXPECT_EQ(Rec().Count(CE_SLB), 0u);
  Cycles(1);
  auto slbs = Rec().OfKind(CE_SLB);
  // Two from the main directory and one from each table entry. "ABC" stems from ABC.DE.slb, since
  // ABC.slb is too short to be reported.
  ASSERT_EQ(slbs.size(), 4u);
  // Within a directory the listing's order holds; sort the main ones.
  std::vector<std::string> mainNames = {slbs[0].peerName, slbs[1].peerName};
  std::sort(mainNames.begin(), mainNames.end());
  EXPECT_EQ(mainNames, (std::vector<std::string>{"ABC", "MAIN01"}));
  EXPECT_TRUE(slbs[0].dirNameNull);
  EXPECT_TRUE(slbs[1].dirNameNull);
  EXPECT_EQ(slbs[2].peerName, "ABCDEF");
  EXPECT_EQ(slbs[2].dirName, "FIRST");
  EXPECT_EQ(slbs[2].data, t1 + yx::plat::kPathSep + "ABCDEF.SLB");
  // One separator and the ten characters of the file name make 11. Unlike the error texts, this
  // length leaves out the closing zero.
  EXPECT_EQ(slbs[2].length, int32_t(t1.size() + 11));
  EXPECT_TRUE(slbs[2].zeroAfterData);
  EXPECT_EQ(slbs[3].peerName, "ZZZZZZ");
  EXPECT_EQ(slbs[3].dirName, "SECOND");
  EXPECT_EQ(slbs[3].data, t2 + yx::plat::kPathSep + "ZZZZZZ.slb");
  for (const auto &e : slbs) {
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.requestId, 0);
    EXPECT_EQ(e.lastPart, 1u);
    EXPECT_EQ(e.inCallback, 1);
  }
  EXPECT_EQ(ListDir(cc.path()).size(), 4u);
  // They stay, and are reported and copied again twenty cycles later.
  Cycles(20);
  EXPECT_EQ(Rec().Count(CE_SLB), 8u);
  // The second round adds four copies beside the first four instead of overwriting them.
  EXPECT_EQ(ListDir(cc.path()).size(), 8u);
  EXPECT_TRUE(Exists(dir / "MAIN01.slb"));
}

TEST_F(Scan, AnSlbCallbackThatReplacesTheDirectoryTableMidScan) {
  Open(60000);
  std::string table = dir / "t";
  ASSERT_TRUE(fs::create_directory(table));
  ASSERT_EQ(YxCommAddCommDir(comm, "T", table.c_str()), 1);
  yxtest::WriteText(table + "/AAAAAA.slb", "");
  yxtest::WriteText(table + "/BBBBBB.slb", "");
  YXCOMM second = nullptr;
  Rec().hook = [&](const asynctest::Event &e) {
    // A new communicator empties the table the scan is walking.
    if (e.kind == CE_SLB && !second) second = YxCommCreate(0, ("CommDir=" + dir.path()).c_str());
  };
  Cycles(20);
  auto slbs = Rec().OfKind(CE_SLB);
  ASSERT_EQ(slbs.size(), 2u);  // the listing under way ends as it began
  // The table is already empty when the second file is reported, so the directory's name and path
  // must not be read from it any more at this point.
  EXPECT_EQ(slbs[1].dirName, "T");
  EXPECT_EQ(slbs[1].data.substr(0, table.size()), table);
  YxCommDestroy(second);
}

}  // namespace
