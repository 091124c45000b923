// The road of one request between two real processes over a real
// directory: this test is the requester, async_peer the other side.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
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
using yxtest::Child;
using yxtest::Exists;
using yxtest::ListDir;
namespace fs = std::filesystem;

using asynctest::kWaitMs;

class Exchange : public asynctest::TwoProcesses {
 protected:
  void Open(int32_t timeoutMs, const std::vector<std::pair<std::string, std::string>> &table = {}) {
    OpenRequester("AsyncRequestTimeout=" + std::to_string(timeoutMs) + ";MessageScanTime=5", table);
  }
  Child Peer(const std::vector<std::string> &args) { return StartPeer(args); }
  std::vector<std::string> Files(const std::string &path) { return ListDir(path); }
};

TEST_F(Exchange, ARequestAndItsOnePartAnswer) {
  Open(60000);
  Child peer = Peer({"--main", dir.path(), "--socket", "PEER", "--mode", "echo"});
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
  Child peer = Peer({"--main", dir.path(), "--socket", "PEER", "--mode", "parts3"});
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
  Child peer = Peer({"--main", dir.path(), "--socket", "PEER", "--mode", "silent", "--life", "3000"});
  int32_t id = YxCommSendRequest(comm, nullptr, "PEER", 1, 1, "q", 1);
  ASSERT_TRUE(Until([] { return Rec().Count(CE_ERROR) == 1; }));
  Event e = Rec().OfKind(CE_ERROR)[0];
  EXPECT_EQ(e.requestId, id);
  EXPECT_STREQ(e.data.c_str(), "COMMERR:Timeout");
  EXPECT_EQ(e.length, 16);
  EXPECT_EQ(e.code, -1);
  EXPECT_EQ(e.peerName, "PEER");
  EXPECT_EQ(YxCommIsRequestPending(comm, id), 0);
  EXPECT_EQ(peer.Wait(kWaitMs), 0);
  EXPECT_NE(PeerLog().find("request id=1"), std::string::npos) << PeerLog();
}

TEST_F(Exchange, ADirectoryRemovedWhileTheRequestWaitsIsANetworkError) {
  std::string shared = dir / "shared";
  ASSERT_TRUE(fs::create_directory(shared));
  Open(60000, {{"REMOTE", shared}});
  Child peer = Peer({"--main", shared, "--socket", "PEER", "--mode", "silent", "--life", "3000"});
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
  Child peer = Peer({"--main", shared, "--socket", "PEER", "--mode", "silent", "--life", "3000"});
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
  EXPECT_EQ(peer.Wait(kWaitMs), 0);
}

TEST_F(Exchange, ACancelledRequestsLateAnswerIsLeftAlone) {
  Open(60000);
  // The answer comes a second after the request was taken: long after the cancel.
  Child peer =
      Peer({"--main", dir.path(), "--socket", "PEER", "--mode", "echo", "--delay", "1000"});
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
  Child peer = Peer({"--main", peerMain, "--table", "BAK=" + shared, "--socket", "PEER",
                     "--mode", "echo"});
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

}  // namespace
