// Races between real processes in one directory: requesters claiming
// responses side by side, senders writing to one mailbox at once, and a
// foreign writer that writes a request slowly.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

#include "files/msgfile.h"
#include "bodies.h"
#include "rel_util.h"
#include "support.h"
#include "yxcomm.h"

using namespace reltest;
using yxtest::Child;
using yxtest::ListDir;
using yxtest::TempDir;

namespace {

std::vector<std::string> Fields(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// Bodies of the response files still in `dir` (under either name).
std::multiset<std::string> LeftoverParts(const std::string &dir) {
  std::multiset<std::string> out;
  for (const std::string &name : ListDir(dir)) {
    const std::string ext = name.size() > 4 ? name.substr(name.size() - 4) : "";
    if (ext != ".rsp" && ext != ".rs!") continue;
    auto bytes = yxtest::ReadBytes(dir + "/" + name);
    if (bytes.size() >= yx::kResponseHeaderSize)
      out.insert(std::string(bytes.begin() + yx::kResponseHeaderSize, bytes.end()));
  }
  return out;
}

std::string NowPlusMs(int ms) {
  auto t = std::chrono::system_clock::now() + std::chrono::milliseconds(ms);
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

}  // namespace

// Four requesters, each with its own answerer, in one directory. Request
// ids are per process, so they look for the same response names: a part
// may go to the wrong process (a property of the protocol, counted here),
// but every part written is delivered exactly once or is still in the
// directory, and no part is ever delivered half or twice.
TEST(Race, RequestersClaimingInOneDirectoryLoseAndDuplicateNothing) {
  TempDir tmp;
  const std::string dir = tmp / "comm";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  constexpr int kPairs = 4;
  constexpr int kRequests = 30;
  std::vector<Child> answerers, requesters;
  for (int i = 0; i < kPairs; ++i) {
    const std::string n = std::to_string(i);
    answerers.push_back(Child::Start(PeerProgram(), {"answer", dir, "A" + n, "2", "0", "60000"},
                                     {{"YXPEER_TIMEOUT", "1500"}}, tmp / ("a" + n)));
  }
  for (int i = 0; i < kPairs; ++i) {
    const std::string n = std::to_string(i);
    requesters.push_back(Child::Start(PeerProgram(),
                                      {"request", dir, "R" + n, "A" + n, std::to_string(kRequests),
                                       "40000", "r" + n},
                                      {{"YXPEER_TIMEOUT", "1500"}}, tmp / ("r" + n)));
  }
  for (auto &r : requesters) EXPECT_EQ(r.Wait(60000), 0);
  for (auto &a : answerers) a.Kill();

  std::multiset<std::string> written, delivered;
  for (int i = 0; i < kPairs; ++i) {
    for (const std::string &l : LinesWith(tmp / ("a" + std::to_string(i)), "ANS ")) {
      auto f = Fields(l);
      ASSERT_EQ(f.size(), 4u) << l;
      written.insert(f[3]);
    }
  }
  long foreign = 0, own = 0, timeouts = 0;
  for (int i = 0; i < kPairs; ++i) {
    const std::string out = tmp / ("r" + std::to_string(i));
    ASSERT_EQ(LinesWith(out, "DONE").size(), 1u) << "requester " << i << " did not finish";
    for (const std::string &l : LinesWith(out, "RSP ")) {
      auto f = Fields(l);
      ASSERT_EQ(f.size(), 5u) << l;
      EXPECT_NE(f[3], "BAD") << l;
      (f[3] == "own" ? own : foreign) += 1;
      delivered.insert(f[4]);
    }
    timeouts += long(LinesWith(out, "ERR ").size());
  }
  // No part twice.
  for (const std::string &p : delivered) EXPECT_EQ(delivered.count(p), 1u) << p;
  // Every part written was delivered or is still there.
  std::multiset<std::string> left = LeftoverParts(dir);
  for (const std::string &p : written)
    EXPECT_TRUE(delivered.count(p) == 1 || left.count(p) == 1) << "lost: " << p;
  ::testing::Test::RecordProperty("parts_written", int(written.size()));
  ::testing::Test::RecordProperty("parts_to_wrong_process", int(foreign));
  std::printf("parts written %zu, delivered to their requester %ld, to another process %ld, "
              "left in the directory %zu; requests ended by timeout %ld\n",
              written.size(), own, foreign, left.size(), timeouts);
}

// Eight senders write to one mailbox at the same moment, before anyone
// reads it; their ids differ, so each answer has one owner. The mailbox keeps the latest file: every
// request delivered is byte-identical to one sent, the replaced ones time
// out at their senders, none is delivered half.
TEST(Race, SendersToOneSocketDeliverWholeRequestsOrTimeOut) {
  TempDir tmp;
  const std::string dir = tmp / "comm";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  constexpr int kSenders = 8;
  // The receiver starts after the senders have written, so the mailbox has
  // been replaced by the time it looks.
  const std::string at = NowPlusMs(600);
  std::vector<Child> senders;
  for (int i = 0; i < kSenders; ++i)
    senders.push_back(Child::Start(
        PeerProgram(), {"request", dir, "S" + std::to_string(i), "RCV", "1", "10000",
                        "s" + std::to_string(i), "1", "3000"},
        {{"YXPEER_TIMEOUT", "2000"}, {"YXPEER_START_AT", at}, {"YXPEER_ID_SKIP", std::to_string(10 * i)}},
        tmp / ("s" + std::to_string(i))));
  ASSERT_TRUE(yxtest::WaitUntil([&] { return yxtest::Exists(dir + "/RCV"); }, 10000));
  yxtest::WaitUntil([] { return false; }, 700);
  const std::string out = tmp / "receiver";
  auto receiver = Child::Start(PeerProgram(), {"answer", dir, "RCV", "1", "0", "30000"},
                               {{"YXPEER_TIMEOUT", "2000"}}, out);
  for (auto &s : senders) EXPECT_EQ(s.Wait(30000), 0);
  receiver.Kill();

  std::set<std::string> tagsDelivered;
  for (const std::string &l : LinesWith(out, "REQ ")) {
    auto f = Fields(l);
    ASSERT_GE(f.size(), 4u) << l;
    EXPECT_EQ(f[2], "whole") << l;
    EXPECT_EQ(f[3], "3000") << l;
    EXPECT_TRUE(tagsDelivered.insert(f[4].substr(0, f[4].find(':'))).second) << "twice: " << l;
  }
  int answered = 0, timedOut = 0;
  for (int i = 0; i < kSenders; ++i) {
    const std::string s = tmp / ("s" + std::to_string(i));
    const bool delivered = tagsDelivered.count("s" + std::to_string(i)) == 1;
    auto rsp = LinesWith(s, "RSP ");
    auto err = LinesWith(s, "ERR ");
    if (delivered) {
      ASSERT_EQ(rsp.size(), 1u) << s;
      EXPECT_EQ(Fields(rsp[0])[3], "own");
      ++answered;
    } else {
      EXPECT_TRUE(rsp.empty());
      ASSERT_EQ(err.size(), 1u) << "sender " << i;
      EXPECT_NE(err[0].find("COMMERR:Timeout"), std::string::npos);
      ++timedOut;
    }
  }
  EXPECT_GE(answered, 1);
  EXPECT_EQ(answered + timedOut, kSenders);
  std::printf("senders %d: delivered and answered %d, replaced and timed out %d\n", kSenders,
              answered, timedOut);
}

// A foreign program writes a request in pieces. The library has no way to
// know the file is unfinished (nothing locks it on this platform): it takes
// what is there, and the rest goes into a file that no longer has a name.
// Written under another name and renamed into place, the same request
// arrives whole.
TEST(Race, ForeignWriterInPiecesIsTakenAsFarAsWritten) {
  TempDir tmp;
  YXCOMM h = Open(tmp.path(), "ME", 60000);
  ASSERT_NE(h, nullptr);
  const std::string body = relpeer::Body("slow", 1, 60);
  auto bytes = RequestBytes(3, "00000003.rsp", "FOREIGN", 5, body);
  const size_t firstPiece = yx::kRequestHeaderSize + 20;

  int fd = open((tmp / "ME").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), firstPiece), ssize_t(firstPiece));
  ASSERT_TRUE(yxtest::RunLoopUntil([] { return Count(CE_REQUEST) == 1; }, 5000));
  ASSERT_EQ(write(fd, bytes.data() + firstPiece, bytes.size() - firstPiece),
            ssize_t(bytes.size() - firstPiece));
  close(fd);
  yxtest::RunLoopFor(50);
  ASSERT_EQ(Count(CE_REQUEST), 1u);
  EXPECT_EQ(OfKind(CE_REQUEST)[0].data, body.substr(0, 20));
  EXPECT_TRUE(ListDir(tmp.path()).empty());

  yxtest::WriteBytes(tmp / "ME.part", bytes);
  ASSERT_EQ(rename((tmp / "ME.part").c_str(), (tmp / "ME").c_str()), 0);
  ASSERT_TRUE(yxtest::RunLoopUntil([] { return Count(CE_REQUEST) == 2; }, 5000));
  EXPECT_EQ(OfKind(CE_REQUEST)[1].data, body);
  YxCommDestroy(h);
}
