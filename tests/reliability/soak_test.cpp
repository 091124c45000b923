// The bounded soak of the test command: a thousand three-part exchanges
// between two processes. In the sanitizer build both peers run under the
// leak checker, which fails their exit status on any leak. The long soak
// (scripts/soak) runs the same peers for longer and reads their memory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "rel_util.h"
#include "support.h"

using namespace reltest;

TEST(Soak, AThousandExchangesLoseNothingLeakNothingLeaveNothing) {
  yxtest::TempDir tmp;
  const std::string dir = tmp / "comm";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  const std::string aOut = tmp / "answerer", rOut = tmp / "requester";
  auto answerer = yxtest::Child::Start(PeerProgram(), {"answer", dir, "ANS", "3", "1000", "100000"},
                                       {{"YXPEER_QUIET", "1"}, {"YXPEER_TIMEOUT", "10000"}}, aOut);
  auto requester = yxtest::Child::Start(PeerProgram(), {"request", dir, "REQ", "ANS", "1000", "100000", "soak"},
                                        {{"YXPEER_QUIET", "1"}, {"YXPEER_TIMEOUT", "10000"}}, rOut);
  EXPECT_EQ(requester.Wait(110000), 0);
  EXPECT_EQ(answerer.Wait(10000), 0);
  auto done = LinesWith(rOut, "DONE");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NE(done[0].find(" ok=1000 wrong=0 err=0 bad=0 sendfail=0 left=0 "), std::string::npos) << done[0];
  ASSERT_EQ(LinesWith(aOut, "DONE").size(), 1u);
  EXPECT_TRUE(LinesWith(aOut, "ANSFAIL").empty());
  EXPECT_TRUE(yxtest::ListDir(dir).empty());
}
