// Request intake and answering, driven by direct scan cycles over files
// written by hand as another peer's program writes them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "async/incoming.h"
#include "async/pending.h"
#include "async/scan.h"
#include "recorder.h"
#include "support.h"
#include "yxcomm.h"
#include "yxcomm_host.h"

namespace {

using asynctest::Rec;
using asynctest::RecordEvent;
using asynctest::RequestFileBytes;
using asynctest::ResponseFileBytes;
using yxtest::Exists;
using yxtest::ListDir;
using yxtest::ReadBytes;
using yxtest::TempDir;
namespace fs = std::filesystem;

// The fixture opens one endpoint with socket SOCK in a fresh directory and leaves the host loop
// idle. Mail moves when a test calls Cycles, or when a library call pumps the loop itself, so a
// test can say exactly which cycle took what.
class Intake : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string config = "CommDir=" + dir.path() + ";AsyncRequestTimeout=60000;MessageScanTime=5";
    if (withCopies) config += ";CCDir=" + cc.path();
    comm = YxCommCreate(0, config.c_str());
    ASSERT_NE(comm, nullptr);
    Rec().comm = comm;
    ASSERT_EQ(YxCommCreateSocket(comm, 4, "SOCK", RecordEvent), 1);
  }
  // TearDown runs before the fixture's members are destroyed, so the endpoint closes while dir and
  // cc are still alive.
  void TearDown() override { YxCommDestroy(comm); }
  // Cycles until the request arrived or `max` ran.
  void Cycles(int n) {
    // Runs exactly n cycles with no early stop. The callbacks run inside ScanTick, so the recorder
    // is up to date once this returns.
    for (int i = 0; i < n; ++i) yx::ScanTick();
  }
  TempDir dir, cc;
  bool withCopies = false;
  YXCOMM comm = nullptr;
};

// The cases share one endpoint and none is answered, so their incoming records pile up. Each new
// record goes to the head of the list, which is why IncomingHead can be compared with the current
// case.
TEST_F(Intake, MailboxFilesOfEveryShapeArriveWithDefinedFields) {
  struct Case {
    const char *what;
    std::vector<uint8_t> file;
    int32_t id;
    std::string responseName, sender;
    // Wider than the 16-bit field in the file, so that 0xFFFF must arrive as 65535 and not as -1.
    int32_t code;
    std::string body;
  };
  std::vector<uint8_t> noZeros = RequestFileBytes(3, "", "", 0x1234, "b");
  // The fill covers both name fields and stops before the code at offset 36, so code 0x1234 and
  // body "b" must still come through. With no terminator, the names have to end by length: 12
  // characters for the response name and 16 for the sender.
  std::fill(noZeros.begin() + 4, noZeros.begin() + 36, uint8_t('N'));  // 32 bytes, no zero
  std::vector<uint8_t> shortHeader = RequestFileBytes(0x0A0B0C0D, "00000042.rsp", "X", 9, "");
  // The cut falls inside the response name: 4 bytes of id plus "000000". Fields past the cut must
  // read as empty or zero, so the sender "X" and the code 9 written above are expected back as ""
  // and 0.
  shortHeader.resize(10);  // the id and six characters of the response name
  // The 5000-byte body is expected as its first 4096 bytes in a single event. The rest is dropped,
  // not delivered as a second part.
  Case cases[] = {
      {"empty body", RequestFileBytes(42, "00000042.rsp", "ABCDEF", 7, ""), 42, "00000042.rsp",
       "ABCDEF", 7, ""},
      {"body", RequestFileBytes(1, "00000001.rsp", "P", 0xFFFF, "hello"), 1, "00000001.rsp", "P",
       65535, "hello"},
      {"long body", RequestFileBytes(2, "00000002.rsp", "P", 1, std::string(5000, 'b')), 2,
       "00000002.rsp", "P", 1, std::string(4096, 'b')},
      {"no zero in names", noZeros, 3, std::string(12, 'N'), std::string(16, 'N'), 0x1234, "b"},
      {"short header", shortHeader, 0x0A0B0C0D, "000000", "", 0, ""},
      {"empty file", {}, 0, "", "", 0, ""},
  };
  for (const Case &c : cases) {
    // Without this the events of earlier cases would still be counted, and the check for exactly
    // one would fail from the second case on.
    Rec().Clear();
    yxtest::WriteBytes(dir / "SOCK", c.file);
    Cycles(1);
    auto got = Rec().OfKind(CE_REQUEST);
    ASSERT_EQ(got.size(), 1u) << c.what;
    const auto &e = got[0];
    EXPECT_EQ(e.requestId, c.id) << c.what;
    EXPECT_EQ(e.peerName, c.sender) << c.what;
    EXPECT_EQ(e.code, c.code) << c.what;
    EXPECT_EQ(e.data, c.body) << c.what;
    EXPECT_EQ(e.length, int32_t(c.body.size())) << c.what;
    EXPECT_TRUE(e.zeroAfterData) << c.what;
    EXPECT_TRUE(e.dirNameNull) << c.what;
    EXPECT_EQ(e.lastPart, 1u) << c.what;
    EXPECT_EQ(e.inCallback, 1) << c.what;
    EXPECT_FALSE(Exists(dir / "SOCK")) << c.what;
    ASSERT_NE(yx::IncomingHead(), nullptr);
    EXPECT_EQ(yx::IncomingHead()->requestId, c.id) << c.what;
    EXPECT_EQ(yx::IncomingHead()->responseName, c.responseName) << c.what;
  }
  EXPECT_EQ(YxCommIsInCallback(comm), 0);
}

class IntakeWithCopies : public Intake {
 protected:
  void SetUp() override {
    // Has to be set before the base SetUp, which reads it while building the configuration string.
    // Set afterwards, the endpoint would have no CCDir and no copy would be made.
    withCopies = true;
    Intake::SetUp();
  }
};

// The copy holds what the intake read, the header and 4096 bytes of body,
// and nothing of what lies beyond.
TEST_F(IntakeWithCopies, TheCopyHoldsWhatWasReadAndNothingBeyond) {
  auto file = RequestFileBytes(8, "00000008.rsp", "P", 1, std::string(6000, 'c'));
  yxtest::WriteBytes(dir / "SOCK", file);
  Cycles(1);
  ASSERT_EQ(Rec().Count(CE_REQUEST), 1u);
  EXPECT_EQ(Rec().OfKind(CE_REQUEST)[0].length, 4096);
  auto copies = ListDir(cc.path());
  ASSERT_EQ(copies.size(), 1u);
  // A copy's name is eight characters followed by ".req"; the eight themselves are not checked.
  EXPECT_EQ(copies[0].substr(8), ".req");
  // The header is 38 bytes: 4 of id, 32 of names and 2 of code. The expected copy is therefore 38
  // + 4096 = 4134 bytes of the 6038 written.
  file.resize(38 + 4096);
  EXPECT_EQ(ReadBytes(cc / copies[0]), file);
}

TEST_F(Intake, OneRequestPerCycleMainDirectoryFirst) {
  std::string table = dir / "table";
  ASSERT_TRUE(fs::create_directory(table));
  ASSERT_EQ(YxCommAddCommDir(comm, "BACKUP", table.c_str()), 1);
  // The table directory's request is written first, so the main directory coming first cannot be
  // explained by order of arrival.
  yxtest::WriteBytes(table + "/SOCK", RequestFileBytes(2, "00000002.rsp", "T", 1, "t"));
  yxtest::WriteBytes(dir / "SOCK", RequestFileBytes(1, "00000001.rsp", "M", 1, "m"));
  Cycles(1);
  ASSERT_EQ(Rec().Count(CE_REQUEST), 1u);
  EXPECT_EQ(Rec().OfKind(CE_REQUEST)[0].requestId, 1);
  EXPECT_TRUE(Rec().OfKind(CE_REQUEST)[0].dirNameNull);
  EXPECT_TRUE(Exists(table + "/SOCK"));
  Cycles(1);
  ASSERT_EQ(Rec().Count(CE_REQUEST), 2u);
  EXPECT_EQ(Rec().OfKind(CE_REQUEST)[1].requestId, 2);
  EXPECT_EQ(Rec().OfKind(CE_REQUEST)[1].dirName, "BACKUP");
}

TEST_F(Intake, BusyDirectoriesAreTakenInTurnAndABusyOneAloneAtEveryCycle) {
  std::vector<std::string> paths = {dir.path(), dir / "t1", dir / "t2"};
  for (int i = 1; i < 3; ++i) {
    ASSERT_TRUE(fs::create_directory(paths[size_t(i)]));
    ASSERT_EQ(YxCommAddCommDir(comm, ("T" + std::to_string(i)).c_str(), paths[size_t(i)].c_str()), 1);
  }
  // Counts on across all three runs, so no two requests share an id.
  int32_t id = 0;
  // Before each cycle, a request waits in every directory of `busy` that has
  // none; the directory of each taken request, by index, in order.
  auto run = [&](const std::vector<int> &busy, int cycles) {
    std::vector<int> from;
    for (int c = 0; c < cycles; ++c) {
      for (int d : busy) {
        std::string mailbox = paths[size_t(d)] + "/SOCK";
        if (!Exists(mailbox)) yxtest::WriteBytes(mailbox, RequestFileBytes(++id, "r.rsp", "P", 1, "x"));
      }
      // The recorder is not cleared between cycles, so a cycle that took something shows as a
      // higher count. An empty cycle is noted as -1.
      const size_t before = Rec().Count(CE_REQUEST);
      Cycles(1);
      auto got = Rec().OfKind(CE_REQUEST);
      if (got.size() == before) {
        from.push_back(-1);
        continue;
      }
      // Maps the label to an index by its one digit: "T2" gives '2' - '0' = 2, and a null name
      // gives 0 for the main directory.
      from.push_back(got.back().dirNameNull ? 0 : got.back().dirName[1] - '0');
      // An empty last part writes nothing and ends the record.
      EXPECT_EQ(YxCommSendAnswerPart(comm, nullptr, nullptr, got.back().requestId, 0, nullptr, 0, 1), 1);
    }
    // Requests still waiting would be taken in the next run, even from directories outside its
    // busy set. Removing a file that is not there does no harm.
    for (const std::string &p : paths) fs::remove(p + "/SOCK");
    return from;
  };
  // The turn carries over between runs. This one ends on 0. The next finds only directory 2 busy
  // and takes from it every cycle, so empty directories cost no cycle. The last run starts after
  // 2, wraps round to 0, and then alternates.
  EXPECT_EQ(run({0, 1, 2}, 7), (std::vector<int>{0, 1, 2, 0, 1, 2, 0}));
  EXPECT_EQ(run({2}, 3), (std::vector<int>{2, 2, 2}));
  EXPECT_EQ(run({0, 2}, 4), (std::vector<int>{0, 2, 0, 2}));
}

TEST_F(Intake, AnswerIsOneFileWithTheFinalMarkAndEndsTheRecord) {
  yxtest::WriteBytes(dir / "SOCK", RequestFileBytes(42, "00000042.rsp", "PEER", 1, "q"));
  Cycles(1);
  ASSERT_EQ(Rec().Count(CE_REQUEST), 1u);
  EXPECT_EQ(YxCommSendAnswer(comm, nullptr, nullptr, 42, 0x0102, "answer", 6), 1);
  EXPECT_EQ(ReadBytes(dir / "00000042.rsp"), ResponseFileBytes(42, 0xFFFF, "SOCK", 0x0102, "answer"));
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"00000042.rsp"});
  // The first answer ended the record, so the same id is now unknown and the call returns 0.
  EXPECT_EQ(YxCommSendAnswer(comm, nullptr, nullptr, 42, 0, "again", 5), 0);
  EXPECT_EQ(yx::IncomingHead(), nullptr);
}

TEST_F(Intake, AnswerPartCases) {
  yxtest::WriteBytes(dir / "SOCK", RequestFileBytes(7, "00000007.rsp", "PEER", 1, "q"));
  Cycles(1);
  ASSERT_NE(yx::FindIncoming(7), nullptr);
  // An id never received, and a directory name that names nothing.
  EXPECT_EQ(YxCommSendAnswerPart(comm, nullptr, "PEER", 8, 0, "a", 1, 1), 0);
  // Both refusals must leave the record for id 7 in place, since the parts below still use it.
  EXPECT_EQ(YxCommSendAnswerPart(comm, "NOWHERE", "PEER", 7, 0, "a", 1, 1), 0);
  // An empty part that is not the last changes nothing.
  EXPECT_EQ(YxCommSendAnswerPart(comm, nullptr, "PEER", 7, 0, "", 0, 0), 1);
  EXPECT_NE(yx::FindIncoming(7), nullptr);
  // A part that is not the last: 0x0000 in the mark; the record stays.
  EXPECT_EQ(YxCommSendAnswerPart(comm, nullptr, nullptr, 7, 3, "p1", 2, 0), 1);
  EXPECT_EQ(ReadBytes(dir / "00000007.rsp"), ResponseFileBytes(7, 0, "SOCK", 3, "p1"));
  EXPECT_NE(yx::FindIncoming(7), nullptr);
  fs::remove(dir / "00000007.rsp");  // as the requester's claim does
  // An empty last part writes nothing and ends the record.
  EXPECT_EQ(YxCommSendAnswerPart(comm, nullptr, "X", 7, 0, nullptr, 0, 1), 1);
  EXPECT_EQ(yx::FindIncoming(7), nullptr);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{});
}

// Both records stay in the list under id 5. The lookup meets the newer one first, and answering
// ends that one alone, so a second answer with the same id reaches the older.
TEST_F(Intake, TwoRequestsWithOneIdTheNewerIsAnsweredFirst) {
  yxtest::WriteBytes(dir / "SOCK", RequestFileBytes(5, "older.rsp", "A", 1, ""));
  Cycles(1);
  yxtest::WriteBytes(dir / "SOCK", RequestFileBytes(5, "newer.rsp", "B", 1, ""));
  Cycles(1);
  EXPECT_EQ(YxCommSendAnswer(comm, nullptr, nullptr, 5, 0, "1", 1), 1);
  EXPECT_TRUE(Exists(dir / "newer.rsp"));
  EXPECT_FALSE(Exists(dir / "older.rsp"));
  EXPECT_EQ(YxCommSendAnswer(comm, nullptr, nullptr, 5, 0, "2", 1), 1);
  EXPECT_TRUE(Exists(dir / "older.rsp"));
}

// Eight digits plus ".rsp" make exactly 12 characters; a nine-digit id makes 13 and loses the
// final "p". The answer goes to the shortened name.
TEST_F(Intake, AResponseNameOfThirteenIsCutToTwelve) {
  yxtest::WriteBytes(dir / "SOCK", RequestFileBytes(123456789, "123456789.rsp", "A", 1, ""));
  Cycles(1);
  EXPECT_EQ(YxCommSendAnswer(comm, nullptr, nullptr, 123456789, 0, "x", 1), 1);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"123456789.rs"});
}

TEST_F(Intake, AResponseNameThatIsAPathIsNeverWrittenTo) {
  // The communication directory one level down, so that ".." stays inside
  // what the test owns.
  std::string inner = dir / "comm";
  ASSERT_TRUE(fs::create_directory(inner));
  ASSERT_EQ(YxCommAddCommDir(comm, "INNER", inner.c_str()), 1);
  // A precondition: if this file already existed, the checks in the loop would fail whatever the
  // library did.
  ASSERT_FALSE(Exists("/x.rsp"));
  const std::string names[] = {"../x.rsp", "/x.rsp", "..", ".", "", "a/b.rsp", "a\\b.rsp",
                               "c:x.rsp"};
  int32_t id = 100;
  for (const std::string &name : names) {
    // A refused answer does not end its record, so each name gets its own id; otherwise a lookup
    // could meet a record left by an earlier name.
    ++id;
    Rec().Clear();
    yxtest::WriteBytes(inner + "/SOCK", RequestFileBytes(id, name, "EVIL", 1, "q"));
    Cycles(1);
    ASSERT_EQ(Rec().Count(CE_REQUEST), 1u) << name;  // still taken in and reported
    EXPECT_EQ(YxCommSendAnswer(comm, "INNER", nullptr, id, 0, "a", 1), 0) << name;
    EXPECT_EQ(ListDir(inner), std::vector<std::string>{}) << name;
    // "../x.rsp" would land here, one level above the mailbox, so this directory may hold nothing
    // but "comm".
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"comm"}) << name;
    EXPECT_FALSE(Exists("/x.rsp")) << name;
  }
}

TEST_F(Intake, AnAnswerFromInsideTheRequestCallback) {
  Rec().hook = [this](const asynctest::Event &e) {
    if (e.kind != CE_REQUEST) return;
    // Succeeds only if the record is already in the list when the callback runs. The answer also
    // ends that record while intake is still in progress, and the list must be empty afterwards.
    EXPECT_EQ(YxCommSendAnswer(comm, e.dirNameNull ? nullptr : e.dirName.c_str(), nullptr,
                               e.requestId, 1, "in", 2),
              1);
  };
  yxtest::WriteBytes(dir / "SOCK", RequestFileBytes(9, "00000009.rsp", "A", 1, ""));
  Cycles(1);
  EXPECT_EQ(ReadBytes(dir / "00000009.rsp"), ResponseFileBytes(9, 0xFFFF, "SOCK", 1, "in"));
  EXPECT_EQ(yx::IncomingHead(), nullptr);
}

// Context of a host timer that stands for the requester taking a part away.
struct Remover {
  std::string path;
  int fired = 0;
};
void YXAPI RemoveTimerProc(uint32_t timerId, void *context) {
  auto *r = static_cast<Remover *>(context);
  // Fires ten times before acting, so the wait must outlast several turns of the loop. Killing the
  // timer then leaves fired at 10, a value the test can check exactly.
  if (++r->fired == 10) {
    fs::remove(r->path);
    YxHostKillTimer(timerId);
  }
}

TEST_F(Intake, APartWaitsForThePreviousOneWhileTheLoopRuns) {
  yxtest::WriteBytes(dir / "SOCK", RequestFileBytes(3, "00000003.rsp", "A", 1, ""));
  Cycles(1);
  ASSERT_EQ(YxCommSendAnswerPart(comm, nullptr, nullptr, 3, 0, "one", 3, 0), 1);
  Remover remover{dir / "00000003.rsp"};
  ASSERT_NE(YxHostSetTimer(5, RemoveTimerProc, &remover), 0u);
  // Drops the idle event of the first cycle, so any CE_IDLE counted below came from the wait.
  Rec().Clear();
  // Part two uses the same file name as part one, so it cannot be written until that file is gone.
  // The call has to pump the loop meanwhile, because the timer that removes the file runs only
  // from there.
  EXPECT_EQ(YxCommSendAnswerPart(comm, nullptr, nullptr, 3, 0, "two", 3, 1), 1);
  EXPECT_EQ(remover.fired, 10);
  EXPECT_GE(Rec().Count(CE_IDLE), 1u);  // the scan timer ran during the wait
  EXPECT_EQ(ReadBytes(dir / "00000003.rsp"), ResponseFileBytes(3, 0xFFFF, "SOCK", 0, "two"));
  EXPECT_EQ(yx::IncomingHead(), nullptr);
}

struct DirRemover {
  std::string dir;
  int fired = 0;
};
void YXAPI RemoveDirTimerProc(uint32_t timerId, void *context) {
  auto *r = static_cast<DirRemover *>(context);
  if (++r->fired == 5) {
    // Takes away the directory together with the unread part in it, so the file's absence alone
    // must not be read as the requester having claimed it.
    fs::remove_all(r->dir);
    YxHostKillTimer(timerId);
  }
}

TEST_F(Intake, ADirectoryThatVanishesDuringTheWaitTakesTheLinkDown) {
  std::string table = dir / "table";
  ASSERT_TRUE(fs::create_directory(table));
  ASSERT_EQ(YxCommAddCommDir(comm, "T", table.c_str()), 1);
  yxtest::WriteBytes(table + "/SOCK", RequestFileBytes(3, "00000003.rsp", "A", 1, ""));
  Cycles(1);
  ASSERT_EQ(YxCommSendAnswerPart(comm, "T", nullptr, 3, 0, "one", 3, 0), 1);
  DirRemover remover{table};
  ASSERT_NE(YxHostSetTimer(5, RemoveDirTimerProc, &remover), 0u);
  EXPECT_EQ(YxCommSendAnswerPart(comm, "T", nullptr, 3, 0, "two", 3, 1), 0);
  EXPECT_NE(yx::FindIncoming(3), nullptr);  // a failed part leaves the record
  // The main directory still exists, yet a request through it fails too: losing one directory
  // brings down the whole endpoint. The empty listing below shows that nothing was written.
  EXPECT_EQ(YxCommSendRequest(comm, nullptr, "PEER", 1, 1, "x", 1), 0);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{});
}

TEST(AnswerWait, ATimerThatOutlastsItsPeriodDoesNotHoldTheWaitForever) {
  TempDir dir;
  // A scan period of 1 ms and an idle callback that takes 3: the scan
  // timer is due again whenever the pumping looks.
  YXCOMM comm = YxCommCreate(0, ("CommDir=" + dir.path() + ";MessageScanTime=1").c_str());
  ASSERT_EQ(YxCommCreateSocket(comm, 1, "SOCK", RecordEvent), 1);
  yxtest::WriteBytes(dir / "SOCK", RequestFileBytes(3, "00000003.rsp", "A", 1, ""));
  yx::ScanTick();
  ASSERT_EQ(YxCommSendAnswerPart(comm, nullptr, nullptr, 3, 0, "one", 3, 0), 1);
  Remover remover{dir / "00000003.rsp"};
  ASSERT_NE(YxHostSetTimer(5, RemoveTimerProc, &remover), 0u);
  // The first 999 idle callbacks sleep 3 ms each, about three seconds in all. If the scan timer
  // kept the remover from ever running, the callbacks would then turn fast, the wait could end,
  // and the count of 1000 would fail the test.
  int slowIdles = 0;
  Rec().hook = [&](const asynctest::Event &e) {
    // Gives up being slow after a while, so that a failure cannot hang.
    if (e.kind == CE_IDLE && ++slowIdles < 1000)
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
  };
  EXPECT_EQ(YxCommSendAnswerPart(comm, nullptr, nullptr, 3, 0, "two", 3, 1), 1);
  EXPECT_LT(slowIdles, 1000) << "the wait went on only once the callback turned fast";
  EXPECT_EQ(ReadBytes(dir / "00000003.rsp"), ResponseFileBytes(3, 0xFFFF, "SOCK", 0, "two"));
  // The hook holds a reference to the local slowIdles, while the recorder lives as long as the
  // process, so it is cleared before the test returns.
  Rec().hook = nullptr;
  YxCommDestroy(comm);
}

}  // namespace
