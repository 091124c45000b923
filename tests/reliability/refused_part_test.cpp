// A claimed part that its requester may move but not open: the requester
// runs as another user ("nobody") than its answerer, whose first part is a
// file of mode 0600 (the peer's refusing mode). A later part is never
// delivered ahead of it, nor as the whole answer without it: the parts come
// whole and in order once the first one opens, or the request ends with
// "COMMERR:Timeout" and the first part stays under its claim name.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "rel_util.h"
#include "support.h"
#include "yxcomm.h"
#include "yxcomm_host.h"

using namespace reltest;
using yxtest::Child;
using yxtest::TempDir;

namespace {

struct Refusal {
  const char *name;
  int holdMs;  // after its second part was claimed; below 0: never
  int timeoutMs;
};
void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class RefusedPart : public ::testing::TestWithParam<Refusal> {};

constexpr int kScanMs = 50;

TEST_P(RefusedPart, NoLaterPartIsDeliveredAheadOfIt) {
  const Refusal c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "answering as one user and asking as another needs root";
  const passwd *nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  TempDir tmp;
  const std::string dir = tmp / "comm", report = tmp / "report", log = tmp / "peer.log";
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);  // writable to both, and not sticky

  Child peer = Child::Start(PeerProgram(), {"refusing", dir, "1", std::to_string(c.holdMs)}, {}, log);
  const int status = RunForked(
      [&] {
        std::ofstream out(report);
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return 10;
        const std::string config = "CommDir=" + dir + ";AsyncRequestTimeout=" +
                                   std::to_string(c.timeoutMs) +
                                   ";MessageScanTime=" + std::to_string(kScanMs);
        YXCOMM h = YxCommCreate(0, config.c_str());
        if (!h || YxCommCreateSocket(h, 1, "REQ", Record) != 1) return 11;
        if (YxCommSendRequest(h, nullptr, "PEER", 1, 5, "q", 1) != 1) return 12;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (YxCommIsRequestPending(h, 1) == 1 && std::chrono::steady_clock::now() < end)
          YxHostRunFor(kScanMs);
        YxHostRunFor(5 * kScanMs);  // anything delivered after the end would show
        for (const Event &e : Events())
          out << e.kind << " " << e.lastPart << " " << e.data.c_str() << "\n";
        YxCommDestroy(h);
        return 0;
      },
      30000);
  ASSERT_EQ(status, 0) << "the requester as nobody";
  EXPECT_EQ(peer.Wait(20000), 0) << yxtest::ReadText(log);

  std::vector<std::string> want;
  if (c.holdMs >= 0) {
    want = {std::to_string(CE_RESPONSE) + " 0 part1", std::to_string(CE_RESPONSE) + " 65535 part2"};
  } else {
    want = {std::to_string(CE_ERROR) + " 1 COMMERR:Timeout"};
  }
  EXPECT_EQ(Lines(report), want) << yxtest::ReadText(log);
  // What stays: the part that never opened, under its claim name, and with
  // its bytes.
  std::vector<std::string> left = yxtest::ListDir(dir);
  if (c.holdMs >= 0) {
    EXPECT_EQ(left, std::vector<std::string>{});
  } else {
    ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
    EXPECT_EQ(left[0].substr(left[0].size() - 4), ".rs!");
    const std::vector<uint8_t> bytes = yxtest::ReadBytes(dir + "/" + left[0]);
    EXPECT_EQ(std::string(bytes.begin() + 24, bytes.end()), "part1");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedPart,
                         ::testing::Values(Refusal{"OpensAfterAMoment", 8 * kScanMs, 5000},
                                           Refusal{"NeverOpens", -1, 1000}),
                         [](const ::testing::TestParamInfo<Refusal> &i) {
                           return std::string(i.param.name);
                         });

}  // namespace
