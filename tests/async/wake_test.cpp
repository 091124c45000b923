// Exchanges between two real processes with WakeOnChange=1: this test is the
// requester, the peer (yxpeer) the other side. A scan period far longer than the
// exchange shows that the change, not the timer, moved the files.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <thread>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files/msgfile.h"
#include "platform/platform.h"
#ifndef _WIN32
#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "platform/unix/syscalls.h"
#include "wakes.h"
#endif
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
  Child peer = Peer({"echo", "--main", dir.path(), "--socket", "PEER", "--count", "3"},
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
  Child peer = Peer({"parts3", "--main", dir.path(), "--socket", "PEER"}, kLongScanMs);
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
  Child peer = Peer({"parts3", "--main", dir.path(), "--socket", "PEER"}, kLongScanMs);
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

// The answer of an asynchronous request that the wake first tells while a
// blocking call waits stays where it is meanwhile (the asynchronous
// exchange stands still), and is taken by a cycle right after the call
// returns, not by the timer's next one.
TEST_F(Wake, AnAnswerToldDuringABlockingCallIsTakenRightAfterTheCall) {
  Open(kLongScanMs, {}, ";BlockingMessageScanTime=" + std::to_string(kLongScanMs));
  Child answerer =
      StartPeer({"script", dir.path(), "PEER", logs / "taken.txt", "wait:200", "part:1:6f6b"});
  const int32_t id = YxCommSendRequest(comm, nullptr, "NOBODY", 1, 1, "q", 1);
  ASSERT_NE(id, 0);
  // Written while this host's loop does not run: the blocking call's wait
  // is the first to hear of it.
  Child writer = Child::Start(YXPEER, {"write", dir.path(), asynctest::ResponseName(id),
                                       "response", std::to_string(id), "rename"});
  ASSERT_EQ(writer.Wait(kWaitMs), 0);
  char response[64] = {};
  int32_t length = 0;
  ASSERT_EQ(YxCommSendRequestBlocking(comm, nullptr, nullptr, "PEER", 1, 7, "b", 1, response,
                                      int32_t(sizeof response - 1), &length),
            1)
      << PeerLog();
  EXPECT_EQ(std::string(response, size_t(length)), std::string("\x01\x00ok", 4));
  ASSERT_EQ(Rec().Count(CE_RESPONSE), 0u) << "taken while the blocking call waited";
  const auto returned = Clock::now();
  ASSERT_TRUE(Until([] { return Rec().Count(CE_RESPONSE) == 1; }, kLongScanMs / 2))
      << "not taken " << MsSince(returned) << " ms after the call returned; left: "
      << ::testing::PrintToString(yxtest::ListDir(dir.path()));
  std::printf("taken %ld ms after the blocking call returned\n", MsSince(returned));
  EXPECT_EQ(Rec().OfKind(CE_RESPONSE)[0].requestId, id);
  EXPECT_EQ(Rec().OfKind(CE_RESPONSE)[0].data, "arrived");
  EXPECT_EQ(Rec().Count(CE_IDLE), 0u) << "the timer's cycle took it";
  EXPECT_EQ(answerer.Wait(kWaitMs), 0) << PeerLog();
}

// Each file of the directory with its size: an empty claim and one left
// unread look alike by name.
std::string SizesOf(const std::string &path) {
  std::string out;
  for (const std::string &name : yxtest::ListDir(path)) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path + "/" + name, ec);
    out += name + " (" + (ec ? "?" : std::to_string(size)) + " bytes) ";
  }
  return out;
}

// The idle event and the SLB scan keep the timer's cadence however many
// wake cycles run between its ticks.
TEST_F(Wake, IdleAndSlbComeAtTheTimersCadence) {
  // Long enough that a slow exchange (Wine under load: about 20 ms) still
  // runs several times per tick, short enough for a twentieth tick soon.
  constexpr int kScanMs = 150;
  { std::ofstream(dir / "ABCDEF.slb") << "x"; }
  Open(kScanMs);
  Child peer = Peer({"echo", "--main", dir.path(), "--socket", "PEER", "--count",
                     "100000", "--life", "60000"},
                    kScanMs);
  const auto start = Clock::now();
  size_t answered = 0;
  // Past the first SLB scan, until the exchanges outnumber the timer's
  // cycles enough to tell them apart: counted, not timed, as a loaded
  // machine runs fewer cycles of both kinds. More idle events than the
  // timer can have raised already tell the fault.
  auto decided = [&] {
    const size_t idles = Rec().Count(CE_IDLE);
    return (idles >= 21 && answered > 2 * idles) || long(idles) > MsSince(opened) / kScanMs + 2;
  };
  while (!decided() && MsSince(start) < 30000) {
    ASSERT_NE(YxCommSendRequest(comm, nullptr, "PEER", 1, 1, "q", 1), 0);
    ASSERT_TRUE(Until([&] { return Rec().Count(CE_RESPONSE) == answered + 1; }))
        << "responses " << Rec().Count(CE_RESPONSE) << " of " << answered + 1
        << ", errors " << Rec().Count(CE_ERROR) << "; left: " << SizesOf(dir.path()) << "\n"
        << PeerLog();
    ++answered;
  }
  const long elapsed = MsSince(opened);
  const size_t idles = Rec().Count(CE_IDLE), slbs = Rec().Count(CE_SLB);
  // Every timer cycle raises one CE_IDLE and counts once toward the SLB
  // scan, which comes at every twentieth: counted alike, wake cycles would
  // give an idle event per exchange.
  EXPECT_LE(long(idles), elapsed / kScanMs + 2) << "answered " << answered << ", idles " << idles;
  EXPECT_GE(idles, 21u) << "the timer's cycles stopped after " << elapsed << " ms";
  EXPECT_EQ(slbs, idles / 20) << "idles " << idles;
  peer.Kill();
  if (answered <= 2 * idles)
    GTEST_SKIP() << "the machine is too loaded to tell the cycles apart: " << answered
                 << " exchanges in " << idles << " timer cycles";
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
  Child silent = Peer({"silent", "--main", shared, "--socket", "MUTE", "--life", "4000"},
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
  Child peer = Peer({"echo", "--main", shared, "--socket", "PEER"}, kScanMs);
  const int32_t id = YxCommSendRequest(comm, "SHARED", "PEER", 1, 1, "again", 5);
  ASSERT_TRUE(Until([] { return Rec().Count(CE_RESPONSE) == 1; })) << PeerLog();
  EXPECT_EQ(Rec().OfKind(CE_RESPONSE)[0].requestId, id);
  EXPECT_EQ(Rec().OfKind(CE_RESPONSE)[0].data, "echo:again");
  EXPECT_EQ(peer.Wait(kWaitMs), 0) << PeerLog();
}

// A table directory that is not there yet when the socket opens (a share
// mounted later) is watched once it is made, with no change of the table
// to tell of it, and its answers then come by wake, not by the timer.
TEST_F(Wake, ADirectoryMadeAfterTheSocketOpenedIsWatchedOnceItIsThere) {
  const std::string later = dir / "later";
  Open(kLongScanMs, {{"LATER", later}});
  EXPECT_FALSE(yx::plat::IsWatched(later.c_str()));
  ASSERT_TRUE(fs::create_directory(later));
  ASSERT_TRUE(Until([&] { return yx::plat::IsWatched(later.c_str()); }, 4 * kLongScanMs))
      << "the directory made after the socket opened was never watched";
  Child peer = Peer({"echo", "--main", later, "--socket", "PEER"}, kLongScanMs);
  const auto sent = Clock::now();
  YxCommSendRequest(comm, "LATER", "PEER", 1, 1, "t", 1);
  const bool answered = Until([] { return Rec().Count(CE_RESPONSE) == 1; }, kLongScanMs / 2);
  EXPECT_TRUE(answered) << MsSince(sent) << " ms\n" << PeerLog();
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
  Child peer = Peer({"echo", "--main", dir.path(), "--socket", "PEER"}, kLongScanMs);
  const auto sent = Clock::now();
  YxCommSendRequest(comm, nullptr, "PEER", 1, 1, "t", 1);
  const bool answered = Until([] { return Rec().Count(CE_RESPONSE) == 1; }, kLongScanMs / 2);
  EXPECT_TRUE(answered) << MsSince(sent) << " ms\n" << PeerLog();
  EXPECT_EQ(peer.Wait(kWaitMs), 0) << PeerLog();
  YxCommDestroy(second);
}

// What a name-driven wake cycle must not miss: a file of concern however it
// arrives, written by hand by another process. The scan period is far
// longer than the wait, so only the change can have moved it.
struct Arrival {
  const char *label;
  const char *kind;  // "response" to one of our requests, "request" to our socket
  const char *way;   // as the peer's "write" mode writes it
  bool twin;         // sent through a second name of the directory
  bool late;         // our loop runs only once the writer is done
};

class WakeArrival : public Wake, public ::testing::WithParamInterface<Arrival> {};

TEST_P(WakeArrival, IsTakenWellInsideOneScanPeriod) {
  const Arrival a = GetParam();
  Open(kLongScanMs, {{"TWIN", dir.path() + "/."}});
  // A request nobody serves: its answer comes from the writer.
  const int32_t id = YxCommSendRequest(comm, a.twin ? "TWIN" : nullptr, "NOBODY", 1, 1, "q", 1);
  ASSERT_NE(id, 0);
  // Changes that name nothing of ours come first and wake no cycle.
  for (int i = 0; i < 3; ++i) std::ofstream(dir / ("other" + std::to_string(i))) << "x";
  const bool response = std::string(a.kind) == "response";
  char responseName[16];
  std::snprintf(responseName, sizeof responseName, "%08ld.rsp", long(response ? id : 77));
  const auto sent = Clock::now();
  Child writer = Child::Start(YXPEER, {"write", dir.path(), response ? responseName : "REQ", a.kind,
                                       std::to_string(response ? id : 77), a.way, "100"});
  if (a.late) {
    ASSERT_EQ(writer.Wait(kWaitMs), 0);
  }
  const int kind = response ? CE_RESPONSE : CE_REQUEST;
  ASSERT_TRUE(Until([&] { return Rec().Count(kind) == 1; }, kLongScanMs / 2))
      << a.label << " after " << MsSince(sent) << " ms; left: "
      << ::testing::PrintToString(yxtest::ListDir(dir.path()));
  const Event e = Rec().OfKind(kind)[0];
  EXPECT_EQ(e.requestId, response ? id : 77);
  EXPECT_EQ(e.peerName, "WRITER");
  EXPECT_EQ(e.data, response ? "arrived" : "asked");
  if (response) {
    EXPECT_EQ(YxCommIsRequestPending(comm, id), 0);
  }
  EXPECT_EQ(writer.Wait(kWaitMs), 0);
  EXPECT_EQ(Rec().Count(CE_IDLE), 0u);
  if (!response) YxCommCancelAllRequests(comm, "NOBODY");
}

INSTANTIATE_TEST_SUITE_P(
    Ways, WakeArrival,
    ::testing::Values(Arrival{"response renamed", "response", "rename", false, false},
                      Arrival{"response linked", "response", "link", false, false},
                      Arrival{"placeholder replaced by the part", "response", "placeholder", false,
                              false},
                      Arrival{"response written in place", "response", "inplace", false, false},
                      Arrival{"in place through a second name", "response", "inplace", true, false},
                      Arrival{"response there before the cycle", "response", "rename", false, true},
                      Arrival{"response through a second name", "response", "rename", true, false},
                      Arrival{"placeholder through a second name", "response", "placeholder", true,
                              false},
                      Arrival{"request renamed", "request", "rename", false, false},
                      Arrival{"request there before the cycle", "request", "link", false, true}),
    [](const ::testing::TestParamInfo<Arrival> &arrival) {
      std::string n;
      for (const char *c = arrival.param.label; *c; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c))) n += *c;
      return n;
    });

// The claim names this process draws next are taken (as by another
// requester's claims under the same numbers): the named response is claimed
// under the first free one at once, not at the timer's next cycle.
TEST_F(Wake, AClaimNameTakenIsTriedAgainUnderTheNextNameAtOnce) {
  Open(kLongScanMs);
  const int32_t id = YxCommSendRequest(comm, nullptr, "NOBODY", 1, 1, "q", 1);
  ASSERT_NE(id, 0);
  const uint32_t next = yx::NextOwnNumber() + 1;
  for (uint32_t n = next; n != next + 100; ++n) {
    char claim[16];
    std::snprintf(claim, sizeof claim, "%08lx.rs!", static_cast<unsigned long>(n));
    std::ofstream(dir / claim) << "another's";
  }
  char responseName[16];
  std::snprintf(responseName, sizeof responseName, "%08ld.rsp", long(id));
  Child writer = Child::Start(YXPEER, {"write", dir.path(), responseName, "response",
                                       std::to_string(id), "rename"});
  ASSERT_TRUE(Until([] { return Rec().Count(CE_RESPONSE) == 1; }, kLongScanMs / 2))
      << "left: " << ::testing::PrintToString(yxtest::ListDir(dir.path()));
  EXPECT_EQ(Rec().OfKind(CE_RESPONSE)[0].data, "arrived");
  EXPECT_EQ(writer.Wait(kWaitMs), 0);
}

#ifndef _WIN32
// Lost changes (the queue overflowed) make the next cycle look at every
// request: the one whose answer's notice was lost is claimed at once.
int OverflowingRead(int fd, void *buffer, size_t count) {
  char link[64] = {};
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(self.c_str(), link, sizeof link - 1);
  if (n <= 0 || std::strstr(link, "inotify") == nullptr)
    return int(yx::plat::unix_sys::RealSyscalls().read(fd, buffer, count));
  // What was queued is swallowed, and the queue says it overflowed.
  if (yx::plat::unix_sys::RealSyscalls().read(fd, buffer, count) <= 0) return -1;
  yx::plat::unix_sys::ResetSyscall(&yx::plat::unix_sys::Syscalls::read);
  struct inotify_event e {};
  e.wd = -1;
  e.mask = IN_Q_OVERFLOW;
  std::memcpy(buffer, &e, sizeof e);
  return int(sizeof e);
}

TEST_F(Wake, AnOverflowMakesTheNextCycleAFullOne) {
  Open(kLongScanMs);
  const int32_t id = YxCommSendRequest(comm, nullptr, "NOBODY", 1, 1, "q", 1);
  ASSERT_NE(id, 0);
  char responseName[16];
  std::snprintf(responseName, sizeof responseName, "%08ld.rsp", long(id));
  Child writer = Child::Start(YXPEER, {"write", dir.path(), responseName, "response",
                                       std::to_string(id), "rename"});
  ASSERT_EQ(writer.Wait(kWaitMs), 0);
  yx::plat::unix_sys::Sys().read = [](int fd, void *b, size_t c) -> ssize_t {
    return OverflowingRead(fd, b, c);
  };
  const bool answered = Until([] { return Rec().Count(CE_RESPONSE) == 1; }, kLongScanMs / 2);
  const bool injected = yx::plat::unix_sys::Sys().read == yx::plat::unix_sys::RealSyscalls().read;
  yx::plat::unix_sys::Sys() = yx::plat::unix_sys::RealSyscalls();
  ASSERT_TRUE(injected) << "the queue was never read";
  EXPECT_TRUE(answered) << "the lost notice left the answer to the timer";
}

// The watches that the inotify queues of process `pid` hold, or -1 when it
// has no queue.
int InotifyWatches(long pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  int watches = -1;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(proc + "/fd", ec)) {
    std::error_code linkError;
    if (fs::read_symlink(e.path(), linkError).string() != "anon_inode:inotify") continue;
    std::ifstream info(proc + "/fdinfo/" + e.path().filename().string());
    if (watches < 0) watches = 0;
    for (std::string line; std::getline(info, line);)
      if (line.rfind("inotify wd:", 0) == 0) ++watches;
  }
  return watches;
}

// An idle host beside a busy neighbour lets its watch go (the kernel walks
// every watch of a directory at each change made in it, whatever it asks
// for) and still takes each request of its own well inside its scan
// period; once the neighbour is quiet, it is watched again and answers a
// request at once.
TEST_F(Wake, AnIdleHostBesideABusyNeighbourHoldsNoWatchAndStillAnswers) {
  Open(kLongScanMs);
  Child peer = Peer({"echo", "--main", dir.path(), "--socket", "PEER", "--count", "4"},
                    kLongScanMs);
  ASSERT_EQ(InotifyWatches(peer.id()), 1) << PeerLog();
  auto ask = [&](int i) {
    const auto sent = Clock::now();
    const int32_t id = YxCommSendRequest(comm, nullptr, "PEER", 1, 1, "q", 1);
    ASSERT_NE(id, 0);
    ASSERT_TRUE(Until([&] { return Rec().Count(CE_RESPONSE) == size_t(i); }, kLongScanMs / 2))
        << "request " << i << ": nothing after " << MsSince(sent) << " ms\n"
        << PeerLog();
    EXPECT_EQ(Rec().OfKind(CE_RESPONSE).back().requestId, id);
  };
  {
    yxtest::BusyNeighbour neighbour(dir);
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(yxtest::WaitUntil([&] { return InotifyWatches(peer.id()) == 0; }, kWaitMs))
          << "request " << i << ": the idle peer kept its watch beside the neighbour ("
          << neighbour.Changes() << " changes)";
      ask(i);
    }
  }
  ASSERT_TRUE(yxtest::WaitUntil([&] { return InotifyWatches(peer.id()) == 1; }, kWaitMs))
      << "the neighbour is quiet, and the peer is not watched again";
  ask(4);
  EXPECT_EQ(peer.Wait(kWaitMs), 0) << PeerLog();
}

// Waits up to `ms` for a file to be moved or linked to `name` in the
// directory that the inotify queue `fd` watches.
bool MovedTo(int fd, const std::string &name, long ms) {
  const auto start = Clock::now();
  alignas(struct inotify_event) char buffer[4096];
  for (long left = ms; left > 0; left = ms - MsSince(start)) {
    struct pollfd p {fd, POLLIN, 0};
    if (poll(&p, 1, int(left)) <= 0) continue;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    for (ssize_t at = 0; n > 0 && at < n;) {
      const auto *e = reinterpret_cast<const struct inotify_event *>(buffer + at);
      if ((e->mask & (IN_MOVED_TO | IN_CREATE)) && e->len > 0 && name == e->name) return true;
      at += ssize_t(sizeof *e + e->len);
    }
  }
  return false;
}

// A mailbox this host cannot read is given back, and its own give-back
// must not wake the next cycle: tried again at the timer's pace, or at once
// when another request replaces it. The timer's period is far longer than
// the host's life, so only a wake can take the new request.
TEST(WakeUnreadable, AMailboxThatCannotBeReadIsTriedAtTheTimersPaceOrWhenItChanges) {
  TempDir dir, logs;
  // Written beside the mailbox and renamed over it: a file of its own, never
  // the old one's number again.
  auto request = [&](const std::string &body) {
    std::vector<uint8_t> bytes(38 + body.size(), 0);
    bytes[0] = 9;
    std::memcpy(&bytes[4], "00000009.rsp", 12);
    std::memcpy(&bytes[20], "ASKER", 5);
    std::copy(body.begin(), body.end(), bytes.begin() + 38);
    yxtest::WriteBytes(dir / "next.tmp", bytes);
    fs::rename(dir / "next.tmp", dir / "SRV");
  };
  request("unreadable");
  const int queue = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(queue, 0) << std::strerror(errno);
  ASSERT_GE(inotify_add_watch(queue, dir.path().c_str(), IN_MOVED_TO | IN_CREATE), 0)
      << std::strerror(errno);
  const std::string out = logs / "host.log";
  Child host = Child::Start(YXPEER_STATIC, {"unreadable", dir.path(), "5000", "600000"}, {}, out);
  auto log = [&] { return Exists(out) ? yxtest::ReadText(out) : std::string(); };
  ASSERT_TRUE(yxtest::WaitUntil([&] { return log().find("ready") != std::string::npos; }, kWaitMs));
  // Taken in, refused and given back.
  const bool givenBack = MovedTo(queue, "SRV", kWaitMs);
  close(queue);
  ASSERT_TRUE(givenBack) << "the mailbox was never given back\n" << log();
  // Another request takes the mailbox's place: a file of its own, readable.
  const auto replaced = Clock::now();
  request("readable");
  ASSERT_TRUE(yxtest::WaitUntil([&] { return log().find("request") != std::string::npos; },
                                kWaitMs))
      << "the new request waited for the timer\n" << log();
  const long tookMs = MsSince(replaced);
  ASSERT_EQ(host.Wait(kWaitMs), 0) << log();
  long refused = -1, cpuUs = -1;
  const size_t at = log().find("denied ");
  ASSERT_NE(at, std::string::npos) << log();
  std::sscanf(log().c_str() + at, "denied %ld cpu_us %ld", &refused, &cpuUs);
  // The first take-in and a wake or two: not one take-in after each
  // give-back.
  EXPECT_LE(refused, 3) << log();
  std::printf("unreadable mailbox: %ld refused opens, %.1f ms CPU in 5 s; the new request "
              "taken after %ld ms\n",
              refused, double(cpuUs) / 1000.0, tookMs);
}
#endif

}  // namespace
