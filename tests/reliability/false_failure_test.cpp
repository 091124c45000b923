// Moves that the file system makes and then reports failed with an error
// that says nothing about the names (EIO, as FUSE clients return; EBUSY,
// which the busy retry tries again), on this machine's own file system:
// two peer processes exchange, one with every move of one kind made and
// then reported failed by a preloaded library, under each way of moving
// that a file system may leave. Each request must be sent once, taken in
// once, and each part published once, claimed and delivered, with every
// call that made its move saying so.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "rel_util.h"
#include "support.h"

using namespace reltest;
using yxtest::ListDir;
using yxtest::TempDir;

namespace {

struct FalseFailure {
  const char *label;
  bool answererFaulted;  // else the requester
  const char *suffix;    // the names whose moves are reported failed
  int error;
  const char *way;       // "flag", "link" or "reserve"
  int truthful;          // moves of the kind reported as made before the false reports
  int reports;           // moves of the kind reported failed
};

void PrintTo(const FalseFailure &f, std::ostream *os) { *os << f.label; }

constexpr int kRequests = 3, kParts = 2;

std::map<std::string, std::string> FaultEnv(const FalseFailure &f, const std::string &log) {
  const char *asan = std::getenv("ASAN_OPTIONS");
  return {{"LD_PRELOAD", YX_MOVE_FAULT},
          {"YXTEST_MOVE_SUFFIX", f.suffix},
          {"YXTEST_MOVE_ERROR", std::to_string(f.error)},
          {"YXTEST_MOVE_WAY", f.way},
          {"YXTEST_MOVE_AFTER", std::to_string(f.truthful)},
          {"YXTEST_MOVE_LOG", log},
          // The preloaded library comes before a sanitizer's runtime.
          {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}};
}

class FalselyFailedMove : public ::testing::TestWithParam<FalseFailure> {};

TEST_P(FalselyFailedMove, CountsAsMadeSoEachExchangeHappensOnce) {
  const FalseFailure &f = GetParam();
  TempDir tmp;
  const std::string dir = tmp / "comm", log = tmp / "reports", answers = tmp / "answerer.out",
                    requests = tmp / "requester.out";
  std::filesystem::create_directory(dir);
  const auto faulted = FaultEnv(f, log);
  const std::map<std::string, std::string> plain;
  auto answerer = yxtest::Child::Start(
      PeerProgram(),
      {"answer", dir, "ANS", std::to_string(kParts), std::to_string(kRequests), "15000"},
      f.answererFaulted ? faulted : plain, answers);
  ASSERT_TRUE(yxtest::WaitUntil([&] { return !LinesWith(answers, "READY").empty(); }, 10000));
  auto requester = yxtest::Child::Start(
      PeerProgram(),
      {"request", dir, "REQ", "ANS", std::to_string(kRequests), "15000", "me", "--timeout", "5000"},
      f.answererFaulted ? plain : faulted, requests);
  ASSERT_EQ(requester.Wait(20000), 0);
  ASSERT_EQ(answerer.Wait(20000), 0);

  EXPECT_EQ(Lines(log).size(), size_t(f.reports))
      << "every move of the kind was reported failed: "
      << ::testing::PrintToString(Lines(log)) << "\n" << yxtest::ReadText(answers);
  EXPECT_TRUE(LinesWith(answers, "ANSFAIL").empty())
      << "an answer part that was published was reported failed: "
      << LinesWith(answers, "ANSFAIL")[0];
  const auto answered = LinesWith(answers, "DONE");
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_NE(answered[0].find("answered=3 dup=0 "), std::string::npos) << answered[0];
  const auto done = LinesWith(requests, "DONE");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NE(done[0].find(" ok=3 wrong=0 err=0 bad=0 sendfail=0 left=0 "), std::string::npos)
      << done[0];
  EXPECT_TRUE(ListDir(dir).empty()) << ListDir(dir)[0];
}

// The publish of an answer part (its way: the kernel's flag, a link, a
// reserved name), the claim of a part and the intake of a request onto
// their own names, and the send's replacing rename onto the mailbox.
// EACCES is an error after which nothing is tried again. A process that
// has learnt its directory's way (by its first move of the kind, or by
// another) tries the way again from the start after an EIO.
INSTANTIATE_TEST_SUITE_P(
    Moves, FalselyFailedMove,
    ::testing::Values(
        FalseFailure{"PublishEIO", true, ".rsp", EIO, "flag", 0, kRequests * kParts},
        FalseFailure{"PublishEACCES", true, ".rsp", EACCES, "flag", 0, kRequests * kParts},
        FalseFailure{"PublishEBUSY", true, ".rsp", EBUSY, "flag", 0, kRequests * kParts},
        FalseFailure{"PublishByLinkEIO", true, ".rsp", EIO, "link", 0, kRequests * kParts},
        FalseFailure{"PublishByReservedNameEIO", true, ".rsp", EIO, "reserve", 0,
                     kRequests * kParts},
        FalseFailure{"ClaimEIO", false, ".rs!", EIO, "flag", 1, kRequests * kParts - 1},
        FalseFailure{"ClaimByReservedNameEBUSY", false, ".rs!", EBUSY, "reserve", 1,
                     kRequests * kParts - 1},
        FalseFailure{"IntakeEIO", true, ".rq!", EIO, "flag", 1, kRequests - 1},
        FalseFailure{"SendEBUSY", false, "ANS", EBUSY, "flag", 0, kRequests}),
    [](const ::testing::TestParamInfo<FalseFailure> &i) { return std::string(i.param.label); });

}  // namespace
