// A send that waits its turn at the mailbox (WaitForMailbox=1), between real
// processes: the requester is the peer program, the socket it sends to is
// served here by hand as a program built to the protocol serves it (it reads
// the mailbox where it lies, removes it, and writes its answer in place
// under the response name), and a request that another sender left in the
// mailbox is a file written by hand.
#include <gtest/gtest.h>

#include <exception>
#include <set>
#include <string>
#include <vector>

#include "recorder.h"
#include "support.h"
#include "yxcomm.h"

namespace {

using asynctest::RequestFileBytes;
using asynctest::ResponseFileBytes;
using yxtest::Exists;
using yxtest::TempDir;

constexpr uint32_t kWaitMs = 15000;
constexpr size_t kHeader = 38;

// The file's bytes, or none while it cannot be read (gone, or on Windows
// held by a move under way).
std::vector<uint8_t> ReadIfThere(const std::string &path) {
  try {
    return yxtest::ReadBytes(path);
  } catch (const std::exception &) {
    return {};
  }
}

std::string Log(const TempDir &out) {
  return Exists(out / "req") ? yxtest::ReadText(out / "req") : "";
}

// Takes the request in the mailbox as a server built to the protocol does
// and answers it in one part, under the response name it gives, written in
// place. Its body is returned.
std::string ServeByHand(const std::string &dir) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(yxtest::WaitUntil(
      [&] { return (bytes = ReadIfThere(dir + "/SRV")).size() >= kHeader; }, kWaitMs));
  if (bytes.size() < kHeader) return "";
  const int32_t id = int32_t(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 |
                             uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24);
  const std::string responseName(reinterpret_cast<const char *>(bytes.data() + 4));
  const std::string body(bytes.begin() + kHeader, bytes.end());
  std::remove((dir + "/SRV").c_str());
  yxtest::WriteBytes(dir + "/" + responseName, ResponseFileBytes(id, 0xFFFF, "SRV", 6, body));
  return body;
}

// Three requests sent at once from one process to one mailbox, served one
// by one as a server that keeps the protocol serves them. With the key
// each waits its turn and is answered, and the server never saw the line
// beside the mailbox; without it each send replaces the one before, as
// always: the server gets the last, and the two before time out.
TEST(WaitForMailbox, WaitingSendsAreTakenOneByOneAndWithoutTheKeyReplaced) {
  struct Case {
    const char *key;
    size_t served;
    const char *done;
  };
  const Case cases[] = {
      {"1", 3, "DONE sent=3 ok=3 wrong=0 err=0 bad=0 sendfail=0 left=0 "},
      {"0", 1, "DONE sent=3 ok=1 wrong=0 err=2 bad=0 sendfail=0 left=0 "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("WaitForMailbox=") + c.key);
    TempDir dir, out;
    auto requester = yxtest::Child::Start(
        YXPEER,
        {"request", dir.path(), "REQ", "SRV", "3", "20000", "me", "3", "--wait-mailbox", c.key,
         "--timeout", "3000", "--scan", "20", "--wake", "1"},
        {}, out / "req");
    // All three are sent before the first is taken: with the key two wait
    // in line, without it the mailbox holds the third. The peer says so;
    // the mailbox is not opened to see it, since on Windows a reader's
    // handle would hold up the replacement under test.
    const bool allSent = yxtest::WaitUntil(
        [&] {
          return Log(out).find("ALLSENT 3") != std::string::npos &&
                 (c.key[0] != '1' || Exists(dir / "SRV.w2"));
        },
        kWaitMs);
    ASSERT_TRUE(allSent) << Log(out);
    if (c.key[0] != '1') {
      const std::vector<uint8_t> b = ReadIfThere(dir / "SRV");
      ASSERT_GT(b.size(), kHeader + 5) << Log(out);
      EXPECT_EQ(std::string(b.begin() + kHeader, b.begin() + kHeader + 5), "me:3:")
          << "the mailbox holds another than the last request";
    }
    std::set<std::string> bodies;
    for (size_t i = 0; i < c.served; ++i) {
      ASSERT_TRUE(yxtest::WaitUntil([&] { return Exists(dir / "SRV"); }, kWaitMs))
          << i << ": " << Log(out);
      bodies.insert(ServeByHand(dir.path()));
    }
    EXPECT_EQ(bodies.size(), c.served) << "a request was taken twice";
    ASSERT_EQ(requester.Wait(kWaitMs), 0) << Log(out);
    EXPECT_NE(Log(out).find(c.done), std::string::npos) << Log(out);
    EXPECT_EQ(yxtest::ListDir(dir.path()), std::vector<std::string>{})
        << "a waiting request was left behind";
  }
}

// A mailbox that holds another sender's request, which nobody takes: the
// waiting send never writes over it, and ends at its AsyncRequestTimeout
// with the protocol's CE_ERROR, leaving nothing of its own.
TEST(WaitForMailbox, ARequestThatNeverGetsTheMailboxTimesOutAndLeavesTheOtherOne) {
  TempDir dir, out;
  const std::vector<uint8_t> other = RequestFileBytes(4242, "00004242.rsp", "OTHER", 5, "first");
  yxtest::PublishBytes(dir / "SRV", other);
  auto requester = yxtest::Child::Start(
      YXPEER,
      {"request", dir.path(), "REQ", "SRV", "1", "20000", "me", "1", "--wait-mailbox", "1",
       "--timeout", "1000", "--scan", "20", "--wake", "1"},
      {}, out / "req");
  ASSERT_EQ(requester.Wait(kWaitMs), 0) << Log(out);
  EXPECT_NE(Log(out).find("ERR 1 COMMERR:Timeout"), std::string::npos) << Log(out);
  EXPECT_NE(Log(out).find("DONE sent=1 ok=0 wrong=0 err=1 "), std::string::npos) << Log(out);
  EXPECT_EQ(yxtest::ReadBytes(dir / "SRV"), other) << "the other sender's request was replaced";
  EXPECT_EQ(yxtest::ListDir(dir.path()), std::vector<std::string>{"SRV"});
}

// A place left by a waiter that was killed (written by hand) never moves:
// a newcomer takes the place after it, the last of the line (after the
// highest number, the first one), keeps it while the mailbox is taken, and
// passes the dead one once the mailbox has lain free a while; the file it
// passed is left alone.
TEST(WaitForMailbox, ANewcomerWaitsAfterTheLastPlaceAndPassesOneThatNeverMoves) {
  struct Case {
    const char *dead;
    const char *own;
  };
  const Case cases[] = {{"SRV.w1", "SRV.w2"}, {"SRV.w7", "SRV.w8"}, {"SRV.w999", "SRV.w1"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dead);
    TempDir dir, out;
    yxtest::PublishBytes(dir / "SRV", RequestFileBytes(4242, "00004242.rsp", "OTHER", 5, "first"));
    const std::vector<uint8_t> dead = RequestFileBytes(4343, "00004343.rsp", "GONE", 5, "dead");
    yxtest::PublishBytes(dir / c.dead, dead);
    auto requester = yxtest::Child::Start(
        YXPEER,
        {"request", dir.path(), "REQ", "SRV", "1", "20000", "me", "1", "--wait-mailbox", "1",
         "--timeout", "10000", "--scan", "20", "--wake", "1"},
        {}, out / "req");
    ASSERT_TRUE(yxtest::WaitUntil([&] { return Exists(dir / c.own); }, kWaitMs)) << Log(out);
    EXPECT_EQ(ServeByHand(dir.path()), "first");
    EXPECT_EQ(ServeByHand(dir.path()).rfind("me:1:", 0), 0u) << Log(out);
    ASSERT_EQ(requester.Wait(kWaitMs), 0) << Log(out);
    EXPECT_NE(Log(out).find("DONE sent=1 ok=1 wrong=0 err=0 "), std::string::npos) << Log(out);
    EXPECT_EQ(yxtest::ReadBytes(dir / c.dead), dead) << "the dead waiter's place was touched";
    // The answer to the other sender's request lies unclaimed: nobody runs it.
    EXPECT_EQ(yxtest::ListDir(dir.path()), (std::vector<std::string>{"00004242.rsp", c.dead}));
  }
}

// The blocking send waits the same within its own timeout, then gives up
// with its CE_ERROR; the request it found in the mailbox stays.
TEST(WaitForMailbox, ABlockingSendThatNeverGetsTheMailboxGivesUpAtItsTimeout) {
  TempDir dir;
  const std::vector<uint8_t> other = RequestFileBytes(4242, "00004242.rsp", "OTHER", 5, "first");
  yxtest::PublishBytes(dir / "SRV", other);
  YXCOMM comm = YxCommCreate(
      0, ("CommDir=" + dir.path() +
          ";WaitForMailbox=1;BlockingRequestTimeout=300;BlockingMessageScanTime=20;"
          "AsyncRequestTimeout=60000;MessageScanTime=20")
             .c_str());
  ASSERT_NE(comm, nullptr);
  asynctest::Rec().Clear();
  asynctest::Rec().comm = comm;
  ASSERT_EQ(YxCommCreateSocket(comm, 1, "REQ", asynctest::RecordEvent), 1);
  char answer[64];
  int32_t length = -1;
  EXPECT_EQ(YxCommSendRequestBlocking(comm, nullptr, nullptr, "SRV", 1, 5, "mine", 4, answer,
                                      sizeof answer - 1, &length),
            0);
  const std::vector<asynctest::Event> errors = asynctest::Rec().OfKind(CE_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_STREQ(errors[0].data.c_str(), "COMMERR:Timeout");
  EXPECT_EQ(yxtest::ReadBytes(dir / "SRV"), other) << "the other sender's request was replaced";
  EXPECT_EQ(yxtest::ListDir(dir.path()), std::vector<std::string>{"SRV"});
  YxCommDestroy(comm);
}

}  // namespace
