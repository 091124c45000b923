// The road of one request between two real processes over a real
// directory: this test is the requester, the peer program the other side.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "async/socket.h"
#include "recorder.h"
#include "support.h"
#include "two_process.h"
#include "yxcomm.h"
#include "yxcomm_host.h"

namespace {

using asynctest::Event;
using asynctest::Rec;
using asynctest::RequestFileBytes;
using yxtest::Child;
using yxtest::Exists;
using yxtest::ListDir;
namespace fs = std::filesystem;

using asynctest::kWaitMs;

class Exchange : public asynctest::TwoProcesses {
 protected:
  void Open(int32_t timeoutMs, const std::vector<std::pair<std::string, std::string>> &table = {},
            int32_t scanMs = 5, const std::string &more = "") {
    OpenRequester("AsyncRequestTimeout=" + std::to_string(timeoutMs) +
                      ";MessageScanTime=" + std::to_string(scanMs) + more,
                  table);
  }
  Child Peer(const std::vector<std::string> &args) { return StartPeer(args); }
  // A peer that takes requests in and never answers; it lives until the
  // test lets it go, or for the silent mode's deadline of 20 s.
  Child SilentPeer(const std::string &mainDir) {
    return Peer({"silent", "--main", mainDir, "--socket", "PEER", "--stop", logs / "stop"});
  }
  void LetSilentPeerGo() { yxtest::WriteText(logs / "stop", "stop"); }
  std::vector<std::string> Files(const std::string &path) { return ListDir(path); }
};

TEST_F(Exchange, ARequestAndItsOnePartAnswer) {
  Open(60000);
  Child peer = Peer({"echo", "--main", dir.path(), "--socket", "PEER"});
  int32_t id = YxCommSendRequest(comm, nullptr, "PEER", 1, 5, "hello", 5);
  ASSERT_EQ(id, 1);
  ASSERT_TRUE(Until([] { return Rec().Count(CE_RESPONSE) == 1; })) << PeerLog();
  Event e = Rec().OfKind(CE_RESPONSE)[0];
  EXPECT_EQ(e.requestId, id);
  EXPECT_EQ(e.peerName, "PEER");
  EXPECT_EQ(e.code, 6);
  EXPECT_EQ(e.data, "echo:hello");
  EXPECT_EQ(e.lastPart, 65535u);
  EXPECT_TRUE(e.dirNameNull);
  EXPECT_EQ(e.socketName, "REQ");
  EXPECT_EQ(YxCommIsRequestPending(comm, id), 0);
  EXPECT_EQ(peer.Wait(kWaitMs), 0) << PeerLog();
  EXPECT_NE(PeerLog().find("request id=1 dir=(main) peer=REQ code=5 body=hello"),
            std::string::npos)
      << PeerLog();
  EXPECT_EQ(Files(dir.path()), std::vector<std::string>{});  // nothing left behind
}

TEST_F(Exchange, AThreePartAnswerArrivesInThreeCycles) {
  Open(60000);
  Child peer = Peer({"parts3", "--main", dir.path(), "--socket", "PEER"});
  int32_t id = YxCommSendRequest(comm, nullptr, "PEER", 1, 1, "", 0);
  std::vector<int> pendingAtPart;
  Rec().hook = [&](const Event &e) {
    if (e.kind == CE_RESPONSE) pendingAtPart.push_back(YxCommIsRequestPending(comm, id));
  };
  ASSERT_TRUE(Until([] { return Rec().Count(CE_RESPONSE) == 3; })) << PeerLog();
  auto parts = Rec().OfKind(CE_RESPONSE);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(parts[size_t(i)].requestId, id);
    EXPECT_EQ(parts[size_t(i)].data, "part" + std::to_string(i + 1));
    EXPECT_EQ(parts[size_t(i)].code, i + 1);
    EXPECT_EQ(parts[size_t(i)].lastPart, i == 2 ? 65535u : 0u);
  }
  EXPECT_LT(parts[0].cycle, parts[1].cycle);
  EXPECT_LT(parts[1].cycle, parts[2].cycle);
  EXPECT_EQ(pendingAtPart, (std::vector<int>{1, 1, 1}));  // removed after the last callback
  EXPECT_EQ(YxCommIsRequestPending(comm, id), 0);
  EXPECT_EQ(peer.Wait(kWaitMs), 0) << PeerLog();
}

TEST_F(Exchange, ASilentPeerLetsTheRequestTimeOut) {
  Open(500);
  Child peer = SilentPeer(dir.path());
  int32_t id = YxCommSendRequest(comm, nullptr, "PEER", 1, 1, "q", 1);
  ASSERT_TRUE(Until([] { return Rec().Count(CE_ERROR) == 1; }));
  Event e = Rec().OfKind(CE_ERROR)[0];
  EXPECT_EQ(e.requestId, id);
  EXPECT_STREQ(e.data.c_str(), "COMMERR:Timeout");
  EXPECT_EQ(e.length, 16);
  EXPECT_EQ(e.code, -1);
  EXPECT_EQ(e.peerName, "PEER");
  EXPECT_EQ(YxCommIsRequestPending(comm, id), 0);
  LetSilentPeerGo();
  EXPECT_EQ(peer.Wait(kWaitMs), 0);
  EXPECT_NE(PeerLog().find("request id=1"), std::string::npos) << PeerLog();
}

TEST_F(Exchange, ADirectoryRemovedWhileTheRequestWaitsIsANetworkError) {
  std::string shared = dir / "shared";
  ASSERT_TRUE(fs::create_directory(shared));
  Open(60000, {{"REMOTE", shared}});
  Child peer = SilentPeer(shared);
  int32_t id = YxCommSendRequest(comm, "REMOTE", "PEER", 1, 1, "q", 1);
  // Empty once the peer has read the request under its own name and removed it.
  ASSERT_TRUE(Until([&] { return fs::is_empty(shared); })) << "the peer never took it";
  EXPECT_EQ(Rec().Count(CE_ERROR), 0u);
  fs::remove_all(shared);
  ASSERT_TRUE(Until([] { return Rec().Count(CE_ERROR) == 1; }));
  Event e = Rec().OfKind(CE_ERROR)[0];
  EXPECT_EQ(e.requestId, id);
  EXPECT_STREQ(e.data.c_str(), "COMMERR:Network error");
  EXPECT_EQ(e.length, 22);
  EXPECT_EQ(e.dirName, "REMOTE");
  LetSilentPeerGo();
  EXPECT_EQ(peer.Wait(kWaitMs), 0);
}

// A tmpfs mounted on a directory of the test, made read-only on demand;
// unmounted on destruction.
class Mount {
 public:
  explicit Mount(const std::string &at) : at_(at) {
    fs::create_directory(at);
    mounted_ = std::system(("mount -t tmpfs -o size=1m yxtest '" + at + "' 2>/dev/null").c_str()) == 0;
  }
  ~Mount() {
    if (mounted_) std::system(("umount -l '" + at_ + "' 2>/dev/null").c_str());
  }
  bool mounted() const { return mounted_; }
  bool ReadOnly() {
    return std::system(("mount -o remount,ro '" + at_ + "' 2>/dev/null").c_str()) == 0;
  }

 private:
  std::string at_;
  bool mounted_ = false;
};

TEST_F(Exchange, ADirectoryThatTurnsReadOnlyFailsTheRequestAndTakesSendsDown) {
  std::string shared = dir / "ro";
  Mount mount(shared);
  if (!mount.mounted()) GTEST_SKIP() << "mounting a tmpfs was refused (needs root)";
  Open(60000, {{"RO", shared}});
  Child peer = SilentPeer(shared);
  int32_t id = YxCommSendRequest(comm, "RO", "PEER", 1, 1, "q", 1);
  ASSERT_EQ(id, 1);
  // Empty once the peer has read the request under its own name and removed it.
  ASSERT_TRUE(Until([&] { return fs::is_empty(shared); })) << "the peer never took it";
  if (!mount.ReadOnly()) GTEST_SKIP() << "remounting read-only was refused";
  ASSERT_TRUE(Until([] { return Rec().Count(CE_ERROR) == 1; }));
  Event e = Rec().OfKind(CE_ERROR)[0];
  EXPECT_EQ(e.requestId, id);
  EXPECT_STREQ(e.data.c_str(), "COMMERR:Network error");
  EXPECT_EQ(e.dirName, "RO");
  // A send into it cannot create its file and finds the directory
  // unwritable: the link goes down for every directory.
  EXPECT_EQ(YxCommSendRequest(comm, "RO", "PEER", 1, 1, "q", 1), 0);
  EXPECT_EQ(YxCommSendRequest(comm, nullptr, "PEER", 1, 1, "q", 1), 0);
  EXPECT_EQ(Files(dir.path()), std::vector<std::string>{"ro"});
  LetSilentPeerGo();
  EXPECT_EQ(peer.Wait(kWaitMs), 0);
}

TEST_F(Exchange, ACancelledRequestsLateAnswerIsLeftAlone) {
  Open(60000);
  // The answer comes a second after the request was taken: long after the cancel.
  Child peer =
      Peer({"echo", "--main", dir.path(), "--socket", "PEER", "--delay", "1000"});
  int32_t cancelled = YxCommSendRequest(comm, nullptr, "PEER", 1, 1, "q", 1);
  int32_t other = YxCommSendRequest(comm, nullptr, "OTHER", 1, 1, "q", 1);
  ASSERT_TRUE(Until([&] { return !Exists(dir / "PEER"); })) << "the peer never took it";
  YxCommCancelAllRequests(comm, "peer");
  EXPECT_EQ(YxCommIsRequestPending(comm, cancelled), 0);
  EXPECT_EQ(YxCommIsRequestPending(comm, other), 1);
  EXPECT_TRUE(Exists(dir / "OTHER"));
  const std::string response = dir / asynctest::ResponseName(cancelled);
  ASSERT_TRUE(Until([&] { return Exists(response); })) << PeerLog();
  EXPECT_EQ(peer.Wait(kWaitMs), 0) << PeerLog();
  yxtest::RunLoopFor(200);  // some forty cycles
  EXPECT_TRUE(Exists(response));  // nobody claims it
  EXPECT_EQ(Rec().Count(CE_RESPONSE), 0u);
  EXPECT_EQ(Rec().Count(CE_ERROR), 0u);
}

TEST_F(Exchange, ARequestFromATableDirectoryIsAnsweredIntoIt) {
  std::string shared = dir / "shared", peerMain = dir / "peermain";
  ASSERT_TRUE(fs::create_directory(shared));
  ASSERT_TRUE(fs::create_directory(peerMain));
  Open(60000, {{"SHARED", shared}});
  Child peer = Peer({"echo", "--main", peerMain, "--table", "BAK=" + shared, "--socket", "PEER"});
  int32_t id = YxCommSendRequest(comm, "shared", "PEER", 1, 1, "t", 1);
  ASSERT_TRUE(Until([] { return Rec().Count(CE_RESPONSE) == 1; })) << PeerLog();
  Event e = Rec().OfKind(CE_RESPONSE)[0];
  EXPECT_EQ(e.requestId, id);
  EXPECT_EQ(e.dirName, "SHARED");
  EXPECT_EQ(e.data, "echo:t");
  EXPECT_EQ(peer.Wait(kWaitMs), 0) << PeerLog();
  EXPECT_NE(PeerLog().find("request id=1 dir=BAK"), std::string::npos) << PeerLog();
  EXPECT_EQ(Files(peerMain), std::vector<std::string>{});
  EXPECT_EQ(Files(shared), std::vector<std::string>{});
}

TEST_F(Exchange, ADirectoryBehindTwoBusyOnesIsServedInTurn) {
  // The peer's main and first table directory always hold a request (a
  // flood written by a thread of this test, as busy workstations would);
  // this requester waits in the peer's second table directory.
  std::string busyMain = dir / "busy0", busyTable = dir / "busy1";
  ASSERT_TRUE(fs::create_directory(busyMain));
  ASSERT_TRUE(fs::create_directory(busyTable));
  Open(3000);
  Child peer = Peer({"echo", "--main", busyMain, "--table", "B1=" + busyTable, "--table",
                     "B2=" + dir.path(), "--socket", "PEER", "--count",
                     "1000000", "--life", "30000"});
  ASSERT_TRUE(yxtest::WaitUntil([&] { return PeerLog().find("ready") != std::string::npos; },
                                kWaitMs));
  std::atomic<bool> stop{false};
  std::atomic<int> flooded{0};
  std::thread flood([&] {
    int32_t id = 1000000;
    while (!stop) {
      for (const std::string &d : {busyMain, busyTable}) {
        std::error_code ec;
        for (const auto &f : fs::directory_iterator(d, ec))
          if (f.path().extension() == ".rsp") fs::remove(f.path(), ec);
        if (fs::exists(d + "/PEER", ec)) continue;
        ++id;
        yxtest::WriteBytes(d + "/flood.tmp",
                           RequestFileBytes(id, asynctest::ResponseName(id), "FLOOD", 1, "f"));
        fs::rename(d + "/flood.tmp", d + "/PEER", ec);
        ++flooded;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Under way: both busy directories are being served.
  const bool busy = yxtest::WaitUntil([&] { return flooded > 20; }, kWaitMs);
  for (int i = 0; i < 3 && busy; ++i) {
    // No assertion may leave while the flood thread runs.
    if (YxCommSendRequest(comm, nullptr, "PEER", 1, 5, "mine", 4) <= 0) break;
    // Well inside the requests' timeout of 3 s, or not at all.
    Until([&] { return Rec().Count(CE_RESPONSE) + Rec().Count(CE_ERROR) >= size_t(i + 1); });
  }
  stop = true;
  flood.join();
  ASSERT_TRUE(busy) << PeerLog();
  EXPECT_EQ(Rec().Count(CE_ERROR), 0u) << "a request behind the busy directories timed out";
  auto answers = Rec().OfKind(CE_RESPONSE);
  ASSERT_EQ(answers.size(), 3u);
  for (const Event &e : answers) EXPECT_EQ(e.data, "echo:mine");
  const std::string log = PeerLog();
  EXPECT_NE(log.find("dir=(main) peer=FLOOD"), std::string::npos);
  EXPECT_NE(log.find("dir=B1 peer=FLOOD"), std::string::npos);
  peer.Kill();
}

TEST_F(Exchange, PartsOfConcurrentAnswersArriveInOrderAndNoneAfterTheFinal) {
  // One peer on three directories answers three requests at once, each part
  // as soon as the one before was claimed; this requester polls slowly, so
  // parts of all three wait in its queue together and slots are freed and
  // filled again while older parts still wait. The shorter answer, taken
  // last, ends first and frees the first slot for the others' later parts.
  std::string peerMain = dir / "pm", t1 = dir / "t1", t2 = dir / "t2";
  for (const std::string &d : {peerMain, t1, t2}) ASSERT_TRUE(fs::create_directory(d));
  Open(60000, {{"PM", peerMain}, {"T1", t1}, {"T2", t2}}, 50);
  Child peer = Peer({"parts", "--main", peerMain, "--table", "T1=" + t1, "--table", "T2=" + t2,
                     "--socket", "PEER", "--count", "3", "--scan", "1"});
  ASSERT_TRUE(yxtest::WaitUntil([&] { return PeerLog().find("ready") != std::string::npos; },
                                kWaitMs));
  std::map<int32_t, int> partsOf;
  partsOf[YxCommSendRequest(comm, "PM", "PEER", 1, 1, "6", 1)] = 6;
  partsOf[YxCommSendRequest(comm, "T1", "PEER", 1, 1, "6", 1)] = 6;
  partsOf[YxCommSendRequest(comm, "T2", "PEER", 1, 1, "3", 1)] = 3;
  ASSERT_EQ(partsOf.size(), 3u);
  ASSERT_TRUE(Until([] { return Rec().Count(CE_RESPONSE) >= 15; })) << PeerLog();
  yxtest::RunLoopFor(300);  // anything delivered late would show now
  std::map<int32_t, std::vector<int32_t>> codes;
  std::map<int32_t, int> afterFinal;
  std::map<int32_t, bool> ended;
  for (const Event &e : Rec().OfKind(CE_RESPONSE)) {
    if (ended[e.requestId]) ++afterFinal[e.requestId];
    codes[e.requestId].push_back(e.code);
    if (e.lastPart != 0) ended[e.requestId] = true;
  }
  for (const auto &[id, n] : partsOf) {
    std::vector<int32_t> want;
    for (int k = 1; k <= n; ++k) want.push_back(k);
    EXPECT_EQ(codes[id], want) << "request " << id;
    EXPECT_EQ(afterFinal[id], 0) << "request " << id;
    EXPECT_TRUE(ended[id]) << "request " << id;
  }
  EXPECT_EQ(peer.Wait(kWaitMs), 0) << PeerLog();
}

}  // namespace

// Answers that all lie in their directories before the requester's first
// cycle: every one is claimed in that walk and delivered, one per cycle
// (MessagesPerScan a cycle with the key), in the order claimed, however
// long the queue's turn takes beside the request timeout, and none is left
// behind. The cases of 1100 fill the queue: what waits for a slot has come
// in time too.
struct BeforeACycle {
  const char *name;
  int dirs;      // the main directory and dirs - 1 table directories
  int requests;  // in blocks of consecutive ids, one block per directory
  int scanMs;
  int timeoutMs;
  const char *perScan;  // MessagesPerScan's value; null: the key absent
  int perCycle;         // deliveries in every cycle but the last
};
void PrintTo(const BeforeACycle &c, std::ostream *os) { *os << c.name; }

class ClaimsInOneWalk : public Exchange, public ::testing::WithParamInterface<BeforeACycle> {};

TEST_P(ClaimsInOneWalk, EveryAnswerThereBeforeTheCycleIsDeliveredOncePerCycle) {
  const BeforeACycle c = GetParam();
  std::vector<std::pair<std::string, std::string>> table;
  std::vector<std::string> dirs{dir.path()};
  yxtest::TempDir tables;
  for (int d = 1; d < c.dirs; ++d) {
    dirs.push_back(tables / ("t" + std::to_string(d)));
    ASSERT_TRUE(fs::create_directory(dirs.back()));
    table.push_back({"T" + std::to_string(d), dirs.back()});
  }
  Open(c.timeoutMs, table, c.scanMs,
       c.perScan == nullptr ? "" : std::string(";MessagesPerScan=") + c.perScan);
  // No loop runs until every answer is written: no cycle comes before.
  for (int d = 0; d < c.dirs; ++d) {
    const int32_t first = int32_t(c.requests / c.dirs * d + std::min(d, c.requests % c.dirs) + 1);
    const int32_t count = int32_t(c.requests / c.dirs + (d < c.requests % c.dirs ? 1 : 0));
    for (int32_t k = 0; k < count; ++k)
      ASSERT_EQ(YxCommSendRequest(comm, d == 0 ? nullptr : table[size_t(d - 1)].first.c_str(),
                                  "PEER", 1, 5, "q", 1),
                first + k);
    Child writer = Peer({"answers", dirs[size_t(d)], std::to_string(first), std::to_string(count)});
    ASSERT_EQ(writer.Wait(kWaitMs), 0) << PeerLog();
  }
  const size_t want = size_t(c.requests);
  ASSERT_TRUE(Until([&] { return Rec().Count(CE_RESPONSE) + Rec().Count(CE_ERROR) >= want; },
                    kWaitMs + uint32_t(c.requests) * uint32_t(c.scanMs) * 4))
      << Rec().Count(CE_RESPONSE) << " answers of " << want;
  for (const Event &e : Rec().OfKind(CE_ERROR))
    ADD_FAILURE() << "request " << e.requestId << " failed with " << e.data.c_str()
                  << " while its answer lay in the directory";
  std::map<int32_t, int> delivered;
  std::map<int, int> perCycle;
  std::vector<int32_t> order;
  for (const Event &e : Rec().OfKind(CE_RESPONSE)) {
    ++delivered[e.requestId];
    ++perCycle[e.cycle];
    order.push_back(e.requestId);
    EXPECT_EQ(e.data, "answer " + std::to_string(e.requestId));
  }
  EXPECT_EQ(delivered.size(), want);
  for (const auto &[id, n] : delivered) EXPECT_EQ(n, 1) << "request " << id;
  for (const auto &[cycle, n] : perCycle) {
    if (cycle == perCycle.rbegin()->first)
      EXPECT_TRUE(n >= 1 && n <= c.perCycle) << n << " deliveries in the last cycle " << cycle;
    else
      EXPECT_EQ(n, c.perCycle) << "deliveries in cycle " << cycle;
  }
  // The walk claims from the newest request to the oldest, and the queue
  // hands over its claims in that order.
  EXPECT_TRUE(std::is_sorted(order.rbegin(), order.rend())) << ::testing::PrintToString(order);
  // Only each directory's mailbox, the last request to it, is left.
  for (const std::string &d : dirs) EXPECT_EQ(Files(d), std::vector<std::string>{"PEER"}) << d;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClaimsInOneWalk,
    ::testing::Values(BeforeACycle{"EightInOneDirectory", 1, 8, 200, 1000, nullptr, 1},
                      BeforeACycle{"ElevenHundredOverSeventeen", 17, 1100, 40, 1000, nullptr, 1},
                      BeforeACycle{"SeventeenPerScan", 17, 1100, 40, 1000, "17", 17},
                      BeforeACycle{"ThreePerScanInOneDirectory", 1, 8, 40, 1000, "3", 3},
                      BeforeACycle{"ZeroPerScanIsOne", 1, 8, 40, 1000, "0", 1}),
    [](const ::testing::TestParamInfo<BeforeACycle> &i) { return std::string(i.param.name); });

#ifdef _WIN32
// A claimed part that its requester may move but not open: the peer holds
// its first part's file open sharing nothing but its deletion (on Linux the
// reliability suite makes it another user's file of mode 0600). A later
// part is never delivered ahead of it, nor as the whole answer without it.
struct Refusal {
  const char *name;
  int holdMs;  // after its second part was claimed; below 0: never
  int timeoutMs;
};
void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class RefusedPart : public Exchange, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedPart, NoLaterPartIsDeliveredAheadOfIt) {
  const Refusal c = GetParam();
  constexpr int kScanMs = 50;
  Open(c.timeoutMs, {}, kScanMs);
  const std::string stop = logs / "stop";
  Child peer = Peer({"refusing", dir.path(), "1", std::to_string(c.holdMs), stop});
  ASSERT_EQ(YxCommSendRequest(comm, nullptr, "PEER", 1, 5, "q", 1), 1);
  ASSERT_TRUE(Until([&] { return YxCommIsRequestPending(comm, 1) == 0; })) << PeerLog();
  yxtest::RunLoopFor(5 * kScanMs);  // anything delivered after the end would show
  std::vector<std::string> got;
  for (const Event &e : Rec().events)
    if (e.kind == CE_RESPONSE || e.kind == CE_ERROR)
      got.push_back(std::to_string(e.lastPart) + " " + e.data.c_str());
  if (c.holdMs >= 0)
    EXPECT_EQ(got, (std::vector<std::string>{"0 part1", "65535 part2"})) << PeerLog();
  else
    EXPECT_EQ(got, std::vector<std::string>{"1 COMMERR:Timeout"}) << PeerLog();
  yxtest::WriteText(stop, "stop");
  EXPECT_EQ(peer.Wait(kWaitMs), 0) << PeerLog();
  // What stays: the part that never opened, under its claim name.
  std::vector<std::string> left = Files(dir.path());
  if (c.holdMs >= 0) {
    EXPECT_EQ(left, std::vector<std::string>{});
  } else {
    ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
    EXPECT_EQ(left[0].substr(left[0].size() - 4), ".rs!");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedPart,
                         ::testing::Values(Refusal{"OpensAfterAMoment", 400, 5000},
                                           Refusal{"NeverOpens", -1, 1000}),
                         [](const ::testing::TestParamInfo<Refusal> &i) {
                           return std::string(i.param.name);
                         });
#endif
