// Sending: the request file byte for byte, ids, file transfer, the link
// flag, cancellation and IsRequestPending.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "async/pending.h"
#include "recorder.h"
#include "support.h"
#include "yxcomm.h"
#include "yxcomm_host.h"

namespace {

using asynctest::RecordEvent;
using asynctest::RequestFileBytes;
using yxtest::Exists;
using yxtest::ListDir;
using yxtest::ReadBytes;
using yxtest::TempDir;

class Send : public ::testing::Test {
 protected:
  void SetUp() override {
    comm = YxCommCreate(0, ("CommDir=" + dir.path() + ";AsyncRequestTimeout=60000").c_str());
    ASSERT_NE(comm, nullptr);
  }
  void TearDown() override { YxCommDestroy(comm); }
  std::vector<uint8_t> Bytes(const std::string &s) { return {s.begin(), s.end()}; }
  TempDir dir;
  YXCOMM comm = nullptr;
};

TEST_F(Send, RequestFileIsTheHeaderAndBodyAndIdsCountOnlySuccesses) {
  ASSERT_EQ(YxCommCreateSocket(comm, 1, "ABCDEF", RecordEvent), 1);
  // Fails: no such directory; uses no id.
  EXPECT_EQ(YxCommSendRequest(comm, "NOWHERE", "PEER", 1, 7, "x", 1), 0);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(YxCommSendRequest(comm, nullptr, "PEER", 1, 7, "", 0), 1);
  EXPECT_EQ(ReadBytes(dir / "PEER"), RequestFileBytes(1, "00000001.rsp", "ABCDEF", 7, ""));
  EXPECT_EQ(ReadBytes(dir / "PEER").size(), 38u);

  EXPECT_EQ(YxCommSendRequest(comm, "", "PEER", 5, 0xBEEF, "body", 4), 2);
  // The later request replaces the waiting one.
  EXPECT_EQ(ReadBytes(dir / "PEER"), RequestFileBytes(2, "00000002.rsp", "ABCDEF", 0xBEEF, "body"));
  // Nothing else is left behind (no temporary file).
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"PEER"});
  yx::PendingRequest *r = yx::FindPending(2);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->dirPath, dir.path().c_str());
  EXPECT_STREQ(r->targetName, "PEER");
  EXPECT_EQ(r->fileFetch, 0);
  EXPECT_EQ(YxCommIsRequestPending(comm, 1), 1);
  EXPECT_EQ(YxCommIsRequestPending(comm, 2), 1);
  EXPECT_EQ(YxCommIsRequestPending(comm, 3), 0);
}

TEST_F(Send, BeforeAnySocketTheSenderNameIsEmpty) {
  EXPECT_EQ(YxCommSendRequest(comm, nullptr, "PEER", 1, 3, "z", 1), 1);
  EXPECT_EQ(ReadBytes(dir / "PEER"), RequestFileBytes(1, "00000001.rsp", "", 3, "z"));
}

TEST_F(Send, LongPeerNameNamesTheFileWhileTheRecordKeepsSix) {
  EXPECT_EQ(YxCommSendRequest(comm, nullptr, "LONGNAME", 1, 3, "z", 1), 1);
  EXPECT_TRUE(Exists(dir / "LONGNAME"));
  EXPECT_STREQ(yx::FindPending(1)->targetName, "LONGNA");
}

TEST_F(Send, FileKindsByMode) {
  ASSERT_EQ(YxCommCreateSocket(comm, 1, "ME", RecordEvent), 1);
  const char names[] = "remote.txt\0local.txt";

  // Mode not 0: the kind and the bytes travel as given.
  ASSERT_EQ(YxCommSendRequest(comm, nullptr, "P1", 1, RC_FILE_FETCH, names, 4), 1);
  EXPECT_EQ(ReadBytes(dir / "P1"), RequestFileBytes(1, "00000001.rsp", "ME", 17, "remo"));
  EXPECT_EQ(yx::FindPending(1)->fileFetch, 0);

  // A fetch: code 1 and the remote name with its zero, whatever the length.
  ASSERT_EQ(YxCommSendRequest(comm, nullptr, "P2", 0, RC_FILE_FETCH, names, 999999), 2);
  EXPECT_EQ(ReadBytes(dir / "P2"),
            RequestFileBytes(2, "00000002.rsp", "ME", 1, std::string("remote.txt\0", 11)));
  EXPECT_EQ(yx::FindPending(2)->fileFetch, 1);
  EXPECT_STREQ(yx::FindPending(2)->localFileName, "local.txt");

  // A send: code 2, the remote name, then the local file, which is gone.
  yxtest::WriteText(dir / "local.txt", "file content");
  ASSERT_EQ(YxCommSendRequest(comm, nullptr, "P3", 0, RC_FILE_SEND, names, 0), 3);
  EXPECT_EQ(ReadBytes(dir / "P3"), RequestFileBytes(3, "00000003.rsp", "ME", 2,
                                                    std::string("remote.txt\0file content", 23)));
  EXPECT_FALSE(Exists(dir / "local.txt"));
  EXPECT_EQ(yx::FindPending(3)->fileFetch, 0);

  // A send whose local file is missing carries the remote name only.
  ASSERT_EQ(YxCommSendRequest(comm, nullptr, "P4", 0, RC_FILE_SEND, names, 0), 4);
  EXPECT_EQ(ReadBytes(dir / "P4"),
            RequestFileBytes(4, "00000004.rsp", "ME", 2, std::string("remote.txt\0", 11)));
}

TEST_F(Send, NamesThatDoNotFitFailWithoutWritingOrUsingAnId) {
  // A fetch's local name of 32 characters would be cut into another name.
  std::string fetch = std::string("r") + '\0' + std::string(32, 'L') + '\0';
  EXPECT_EQ(YxCommSendRequest(comm, nullptr, "PEER", 0, RC_FILE_FETCH, fetch.data(), 0), 0);
  std::string fetch31 = std::string("r") + '\0' + std::string(31, 'L') + '\0';
  EXPECT_EQ(YxCommSendRequest(comm, nullptr, "PEER", 0, RC_FILE_FETCH, fetch31.data(), 0), 1);
  EXPECT_EQ(yx::FindPending(1)->localFileName, std::string(31, 'L'));
  yxtest::WriteText(dir / "PEER", "keep");

  // A mailbox path beyond 259 characters.
  std::string longPeer(260 - dir.path().size(), 'p');
  EXPECT_EQ(YxCommSendRequest(comm, nullptr, longPeer.c_str(), 1, 1, "x", 1), 0);
  // A file send whose local path does not fit in 256 bytes: the local file stays.
  std::string local(256 - dir.path().size() - 1, 'l');
  yxtest::WriteText(dir / local, "mine");
  std::string send = std::string("r") + '\0' + local + '\0';
  EXPECT_EQ(YxCommSendRequest(comm, nullptr, "PEER", 0, RC_FILE_SEND, send.data(), 0), 0);
  EXPECT_TRUE(Exists(dir / local));
  EXPECT_EQ(yxtest::ReadText(dir / "PEER"), "keep");
  EXPECT_EQ(YxCommSendRequest(comm, nullptr, "PEER", 1, 1, "x", 1), 2);
}

TEST_F(Send, AFailedFileSendKeepsTheLocalFile) {
  // A directory bears the mailbox's name: the request cannot be published.
  ASSERT_TRUE(std::filesystem::create_directory(dir / "PEER"));
  yxtest::WriteText(dir / "PEER/inside", "");
  yxtest::WriteText(dir / "local.txt", "mine");
  std::string send = std::string("r") + '\0' + "local.txt" + '\0';
  EXPECT_EQ(YxCommSendRequest(comm, nullptr, "PEER", 0, RC_FILE_SEND, send.data(), 0), 0);
  EXPECT_EQ(yxtest::ReadText(dir / "local.txt"), "mine");
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"PEER", "local.txt"}));
  EXPECT_EQ(yx::PendingCount(), 0);
  // The link stays up and no id was used.
  EXPECT_EQ(YxCommSendRequest(comm, nullptr, "OTHER", 0, RC_FILE_SEND, send.data(), 0), 1);
  EXPECT_FALSE(Exists(dir / "local.txt"));
}

TEST_F(Send, AnUnreachableDirectoryTakesTheLinkDownForEverySendAndAnswer) {
  ASSERT_EQ(YxCommCreateSocket(comm, 1, "ME", RecordEvent), 1);
  yxtest::WriteBytes(dir / "ME", RequestFileBytes(5, "00000005.rsp", "PEER", 1, "q"));
  ASSERT_TRUE(yxtest::RunLoopUntil(
      [] { return asynctest::Rec().Count(CE_REQUEST) == 1; }, 5000));
  ASSERT_EQ(YxCommAddCommDir(comm, "GONE", (dir / "no/such").c_str()), 1);
  EXPECT_EQ(YxCommSendRequest(comm, "GONE", "PEER", 1, 1, "x", 1), 0);
  EXPECT_EQ(YxCommSendRequest(comm, nullptr, "PEER", 1, 1, "x", 1), 0);
  EXPECT_EQ(YxCommSendAnswer(comm, nullptr, "PEER", 5, 0, "a", 1), 0);
  EXPECT_FALSE(Exists(dir / "PEER"));
  EXPECT_FALSE(Exists(dir / "00000005.rsp"));
}

TEST_F(Send, CancelMatchesWithoutCaseAndDeletesTheMailboxes) {
  std::string other = dir / "other";
  ASSERT_TRUE(std::filesystem::create_directory(other));
  ASSERT_EQ(YxCommAddCommDir(comm, "OTHER", other.c_str()), 1);
  ASSERT_EQ(YxCommSendRequest(comm, nullptr, "PEER", 1, 1, "a", 1), 1);
  ASSERT_EQ(YxCommSendRequest(comm, nullptr, "KEEP", 1, 1, "b", 1), 2);
  ASSERT_EQ(YxCommSendRequest(comm, "OTHER", "PEER", 1, 1, "c", 1), 3);
  yxtest::WriteText(dir / "00000001.rsp", "answer already there");
  YxCommCancelAllRequests(comm, "peer");
  EXPECT_EQ(YxCommIsRequestPending(comm, 1), 0);
  EXPECT_EQ(YxCommIsRequestPending(comm, 2), 1);
  EXPECT_EQ(YxCommIsRequestPending(comm, 3), 0);
  EXPECT_FALSE(Exists(dir / "PEER"));
  EXPECT_FALSE(Exists(other + "/PEER"));
  EXPECT_TRUE(Exists(dir / "KEEP"));
  // Response files are left where they are.
  EXPECT_TRUE(Exists(dir / "00000001.rsp"));
  YxCommCancelAllRequests(comm, nullptr);
  YxCommCancelAllRequests(comm, "NOBODY");
  EXPECT_EQ(yx::PendingCount(), 1);
}

}  // namespace

// FirstRequestId is the id of the first send of a process: every case runs
// in a process of its own.
TEST(FirstRequestId, SetsTheFirstIdWithinItsBoundsAndNeverRewinds) {
  struct Case {
    const char *config;
    const char *again;  // a second YxCommCreate after two sends
    const char *ids;
  } cases[] = {
      {"FirstRequestId=42", "", "42 43 0"},
      // The ids run to 99999999, then from 1 again: a longer id makes a
      // response name longer than a receiver keeps.
      {"firstrequestid=99999999", "", "99999999 1 0"},
      {"FirstRequestId=1", "", "1 2 0"},
      // Beyond the run: brought into it as the counter would come to it.
      {"FirstRequestId=100000000", "", "1 2 0"},
      {"FirstRequestId=100000042", "", "43 44 0"},
      {"FirstRequestId=99999999999", "", "47483668 47483669 0"},  // saturated to 2^31 - 1
      // No id of the run, or no number at all: as if absent.
      {"FirstRequestId=0", "", "1 2 0"},
      {"FirstRequestId=-7", "", "1 2 0"},
      {"FirstRequestId=abc", "", "1 2 0"},
      {"FirstRequestId=", "", "1 2 0"},
      {"MessageScanTime=10", "", "1 2 0"},
      // Once a request went out, a later key moves nothing: ids never repeat.
      {"FirstRequestId=500", "FirstRequestId=7", "500 501 502"},
      {"MessageScanTime=10", "FirstRequestId=7", "1 2 3"},
  };
  for (const Case &c : cases) {
    TempDir dir, out;
    std::vector<std::string> args = {dir.path(), c.config};
    if (*c.again) args.push_back(c.again);
    auto child = yxtest::Child::Start(FIRST_ID_PROBE, args, {}, out / "ids");
    ASSERT_EQ(child.Wait(20000), 0) << c.config;
    std::string ids = yxtest::ReadText(out / "ids");
    while (!ids.empty() && (ids.back() == '\n' || ids.back() == '\r')) ids.pop_back();
    EXPECT_EQ(ids, c.ids) << c.config << " then " << c.again;
  }
  // The response name follows the id: 8 digits at the top of the range.
  TempDir dir, out;
  auto child = yxtest::Child::Start(FIRST_ID_PROBE, {dir.path(), "FirstRequestId=99999999"}, {},
                                    out / "ids");
  ASSERT_EQ(child.Wait(20000), 0);
  std::vector<uint8_t> mailbox = ReadBytes(dir / "PEER");
  ASSERT_GE(mailbox.size(), 20u);
  // The second send replaced the first in the mailbox: id 1 again.
  EXPECT_EQ(std::string(mailbox.begin() + 4, mailbox.begin() + 20),
            std::string("00000001.rsp\0\0\0\0", 16));
}

// Four requests across the top of the ids, one after the other, between
// two processes: each answered into the name its requester waits for.
TEST(FirstRequestId, RequestsAcrossTheTopOfTheIdsAreAnswered) {
  TempDir dir, out;
  auto answerer = yxtest::Child::Start(YXPEER, {"answer", dir.path(), "ANS", "1", "4", "15000"},
                                       {}, out / "answerer");
  ASSERT_TRUE(yxtest::WaitUntil(
      [&] { return Exists(out / "answerer") && yxtest::ReadText(out / "answerer").find("READY") !=
                                                   std::string::npos; },
      10000));
  auto requester = yxtest::Child::Start(
      YXPEER,
      {"request", dir.path(), "REQ", "ANS", "4", "15000", "me", "--first-id", "99999998",
       "--timeout", "5000"},
      {}, out / "requester");
  ASSERT_EQ(requester.Wait(20000), 0);
  ASSERT_EQ(answerer.Wait(20000), 0);
  const std::string log = yxtest::ReadText(out / "requester");
  for (const char *id : {"99999998", "99999999", "1", "2"})
    EXPECT_NE(log.find(std::string("RSP ") + id + " 65535 own "), std::string::npos) << id << "\n" << log;
  EXPECT_NE(log.find("DONE sent=4 ok=4 wrong=0 err=0 bad=0 sendfail=0 left=0 "), std::string::npos)
      << log;
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{}) << "a response name was cut";
}

// Past the top the counter passes over ids whose requests still wait (here
// records that stand for requests of the ids' earlier turn): two requests
// of one id would take each other's answers.
TEST(FirstRequestId, AfterTheTopTheIdsStillPendingArePassedOver) {
  TempDir dir;
  YXCOMM comm = YxCommCreate(
      0, ("CommDir=" + dir.path() + ";AsyncRequestTimeout=60000;FirstRequestId=99999999").c_str());
  ASSERT_NE(comm, nullptr);
  for (int32_t id : {1, 2}) {
    yx::PendingRequest *r = yx::NewPending();
    ASSERT_NE(r, nullptr);
    r->id = id;
    std::snprintf(r->dirPath, sizeof r->dirPath, "%s", dir.path().c_str());
    std::snprintf(r->targetName, sizeof r->targetName, "PEER");
    r->deadline = YxHostTickCount() + 60000;
    yx::AddPending(r);
  }
  ASSERT_EQ(YxCommSendRequest(comm, nullptr, "PEER", 1, 1, "a", 1), 99999999)
      << "this process sent a request before the test";
  EXPECT_EQ(YxCommSendRequest(comm, nullptr, "PEER", 1, 1, "b", 1), 3);
  EXPECT_EQ(ReadBytes(dir / "PEER"), RequestFileBytes(3, "00000003.rsp", "", 1, "b"));
  YxCommCancelAllRequests(comm, "PEER");
  EXPECT_EQ(yx::PendingCount(), 0);
  YxCommDestroy(comm);
}
