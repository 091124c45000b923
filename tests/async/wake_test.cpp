// Exchanges between two real processes with WakeOnChange=1: this test is the
// requester, async_peer the other side. A scan period far longer than the
// exchange shows that the change, not the timer, moved the files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "recorder.h"
#include "support.h"
#include "two_process.h"
#include "yxcomm.h"
#include "yxcomm_host.h"

namespace {

using asynctest::Event;
using asynctest::Rec;
using yxtest::Child;
using yxtest::Exists;
using yxtest::TempDir;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using asynctest::kWaitMs;
constexpr int kLongScanMs = 5000;

long MsSince(Clock::time_point t) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

class Wake : public asynctest::TwoProcesses {
 protected:
  void Open(int scanMs, const std::vector<std::pair<std::string, std::string>> &table = {},
            const std::string &extra = "") {
    OpenRequester("AsyncRequestTimeout=60000;BlockingRequestTimeout=60000"
                  ";WakeOnChange=1;MessageScanTime=" +
                      std::to_string(scanMs) + extra,
                  table);
    opened = Clock::now();
  }
  // A peer with wakes on, started and waited for until its socket is open:
  // a request published before its watch is set would wait for its timer.
  Child Peer(std::vector<std::string> args, int scanMs) {
    args.insert(args.end(), {"--scan", std::to_string(scanMs), "--wake", "1"});
    Child c = StartPeer(args);
    EXPECT_TRUE(yxtest::WaitUntil([&] { return PeerLog().find("ready") != std::string::npos; },
                                  kWaitMs))
        << PeerLog();
    return c;
  }
  Clock::time_point opened;
};

TEST_F(Wake, ARequestIsAnsweredWellInsideOneScanPeriod) {
  Open(kLongScanMs);
  Child peer = Peer({"--main", dir.path(), "--socket", "PEER", "--mode", "echo", "--count", "3"},
                    kLongScanMs);
  for (int i = 1; i <= 3; ++i) {
    const auto sent = Clock::now();
    const int32_t id = YxCommSendRequest(comm, nullptr, "PEER", 1, 5, "hello", 5);
    ASSERT_NE(id, 0);
    // Neither side's timer runs within half a period of the send.
    ASSERT_TRUE(Until([&] { return Rec().Count(CE_RESPONSE) == size_t(i); }, kLongScanMs / 2))
        << "after " << MsSince(sent) << " ms\n"
        << PeerLog();
    Event e = Rec().OfKind(CE_RESPONSE).back();
    EXPECT_EQ(e.requestId, id);
    EXPECT_EQ(e.data, "echo:hello");
    EXPECT_EQ(YxCommIsRequestPending(comm, id), 0);
  }
  EXPECT_LT(MsSince(opened), kLongScanMs) << "the timer may have moved them";
  EXPECT_EQ(Rec().Count(CE_IDLE), 0u);  // wake cycles raise none
  EXPECT_EQ(peer.Wait(kWaitMs), 0) << PeerLog();
  EXPECT_EQ(yxtest::ListDir(dir.path()), std::vector<std::string>{});
}

TEST_F(Wake, AThreePartAnswerComesPartAfterPartWithoutAPeriodBetween) {
  Open(kLongScanMs);
  Child peer = Peer({"--main", dir.path(), "--socket", "PEER", "--mode", "parts3"}, kLongScanMs);
  const int32_t id = YxCommSendRequest(comm, nullptr, "PEER", 1, 1, "", 0);
  ASSERT_TRUE(Until([] { return Rec().Count(CE_RESPONSE) == 3; }, kLongScanMs / 2)) << PeerLog();
  auto parts = Rec().OfKind(CE_RESPONSE);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(parts[size_t(i)].requestId, id);
    EXPECT_EQ(parts[size_t(i)].data, "part" + std::to_string(i + 1));
    EXPECT_EQ(parts[size_t(i)].lastPart, i == 2 ? 65535u : 0u);
  }
  EXPECT_EQ(YxCommIsRequestPending(comm, id), 0);
  EXPECT_EQ(peer.Wait(kWaitMs), 0) << PeerLog();
}

TEST_F(Wake, ABlockingRequestIsAnsweredBeforeItsFirstRetry) {
  Open(kLongScanMs, {}, ";BlockingMessageScanTime=" + std::to_string(kLongScanMs));
  Child peer = Peer({"--main", dir.path(), "--socket", "PEER", "--mode", "parts3"}, kLongScanMs);
  char response[256] = {};
  int32_t length = 0;
  const auto sent = Clock::now();
  ASSERT_EQ(YxCommSendRequestBlocking(comm, nullptr, nullptr, "PEER", 1, 7, "b", 1, response,
                                      int32_t(sizeof response - 1), &length),
            1)
      << PeerLog();
  // Three parts, each claimed on the change that brought it: the wait's
  // timer would have tried first after a whole period.
  EXPECT_LT(MsSince(sent), kLongScanMs / 2);
  EXPECT_EQ(std::string(response, size_t(length)), std::string("\x01\x00part1part2part3", 17));
  EXPECT_EQ(peer.Wait(kWaitMs), 0) << PeerLog();
}

// The idle event and the SLB scan keep the timer's cadence however many
// wake cycles run between its ticks.
TEST_F(Wake, IdleAndSlbComeAtTheTimersCadence) {
  constexpr int kScanMs = 40;
  { std::ofstream(dir / "ABCDEF.slb") << "x"; }
  Open(kScanMs);
  Child peer = Peer({"--main", dir.path(), "--socket", "PEER", "--mode", "echo", "--count",
                     "100000", "--life", "60000"},
                    kScanMs);
  const auto start = Clock::now();
  size_t answered = 0;
  while (MsSince(start) < 1500) {
    ASSERT_NE(YxCommSendRequest(comm, nullptr, "PEER", 1, 1, "q", 1), 0);
    ASSERT_TRUE(Until([&] { return Rec().Count(CE_RESPONSE) == answered + 1; }))
        << "responses " << Rec().Count(CE_RESPONSE) << " of " << answered + 1 << "; left: "
        << ::testing::PrintToString(yxtest::ListDir(dir.path())) << "\n"
        << PeerLog();
    ++answered;
  }
  const long elapsed = MsSince(opened);
  const size_t idles = Rec().Count(CE_IDLE), slbs = Rec().Count(CE_SLB);
  // Every timer cycle raises one CE_IDLE and counts once toward the SLB
  // scan, which comes at every twentieth: counted alike, wake cycles would
  // give an idle event per exchange.
  EXPECT_GT(answered, 2 * idles) << "answered " << answered << ", idles " << idles;
  EXPECT_LE(long(idles), elapsed / kScanMs + 2);
  EXPECT_GE(idles, 20u);
  EXPECT_EQ(slbs, idles / 20) << "idles " << idles;
  peer.Kill();
}

TEST_F(Wake, AWatchedDirectoryRemovedAndMadeAgainIsWatchedAgain) {
#ifdef _WIN32
  // Wine removes a directory that a Windows program removes only when the
  // last handle to it closes, and tells nothing meanwhile: the change handles
  // of both hosts keep it. A directory removed by a Linux program under a
  // Windows host is the cross test CrossWakeDirectory.
  GTEST_SKIP() << "under Wine a watched directory lingers until its change handles close";
#endif
  constexpr int kScanMs = 300;
  const std::string shared = dir / "shared";
  ASSERT_TRUE(fs::create_directory(shared));
  Open(kScanMs, {{"SHARED", shared}});
  ASSERT_TRUE(yx::plat::IsWatched(shared.c_str()));
  Child silent = Peer({"--main", shared, "--socket", "MUTE", "--mode", "silent", "--life", "4000"},
                      kScanMs);
  const int32_t lost = YxCommSendRequest(comm, "SHARED", "MUTE", 1, 1, "q", 1);
  ASSERT_TRUE(Until([&] { return !Exists(shared + "/MUTE"); })) << "the peer never took it";
  fs::remove_all(shared);
  // The request fails as without wakes; its watch has gone.
  ASSERT_TRUE(Until([] { return Rec().Count(CE_ERROR) == 1; }));
  EXPECT_EQ(Rec().OfKind(CE_ERROR)[0].requestId, lost);
  EXPECT_EQ(Rec().OfKind(CE_ERROR)[0].data, std::string("COMMERR:Network error\0", 22));
  EXPECT_FALSE(yx::plat::IsWatched(shared.c_str()));
  silent.Kill();

  ASSERT_TRUE(fs::create_directory(shared));
  // The timer's next cycles set the watch again: no restart.
  ASSERT_TRUE(Until([&] { return yx::plat::IsWatched(shared.c_str()); }, 4 * kScanMs));
  Child peer = Peer({"--main", shared, "--socket", "PEER", "--mode", "echo"}, kScanMs);
  const int32_t id = YxCommSendRequest(comm, "SHARED", "PEER", 1, 1, "again", 5);
  ASSERT_TRUE(Until([] { return Rec().Count(CE_RESPONSE) == 1; })) << PeerLog();
  EXPECT_EQ(Rec().OfKind(CE_RESPONSE)[0].requestId, id);
  EXPECT_EQ(Rec().OfKind(CE_RESPONSE)[0].data, "echo:again");
  EXPECT_EQ(peer.Wait(kWaitMs), 0) << PeerLog();
}

TEST_F(Wake, TheSameDirectoryUnderTwoNamesIsOneWatchThatOutlivesEitherName) {
  const std::string twin = dir.path() + "/.";
  Open(kLongScanMs, {{"TWIN", twin}, {"AGAIN", dir.path()}});
  EXPECT_TRUE(yx::plat::IsWatched(dir.path().c_str()));
  EXPECT_TRUE(yx::plat::IsWatched(twin.c_str()));
  // A second communicator makes a new, empty table: the twin name goes,
  // and the directory's one watch must stay for the main directory.
  YXCOMM second = YxCommCreate(0, ("CommDir=" + dir.path() +
                                   ";AsyncRequestTimeout=60000;WakeOnChange=1;MessageScanTime=" +
                                   std::to_string(kLongScanMs))
                                      .c_str());
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(yx::plat::IsWatched(twin.c_str()));
  EXPECT_TRUE(yx::plat::IsWatched(dir.path().c_str()));
  Child peer = Peer({"--main", dir.path(), "--socket", "PEER", "--mode", "echo"}, kLongScanMs);
  const auto sent = Clock::now();
  YxCommSendRequest(comm, nullptr, "PEER", 1, 1, "t", 1);
  const bool answered = Until([] { return Rec().Count(CE_RESPONSE) == 1; }, kLongScanMs / 2);
  EXPECT_TRUE(answered) << MsSince(sent) << " ms\n" << PeerLog();
  EXPECT_EQ(peer.Wait(kWaitMs), 0) << PeerLog();
  YxCommDestroy(second);
}

}  // namespace
