// Several servers on one socket in one directory share its requests: each
// request is taken in by one of them and answered exactly once.
#include <map>
#include <regex>
#include <set>

#include "ops_helpers.h"

using namespace clitest;
using yxtest::TempDir;

namespace {

TEST(CliShare, ServersOfOneSocketAnswerEveryRequestExactlyOnce) {
  for (int servers : {2, 3}) {
    TempDir dir;
    std::vector<std::unique_ptr<Server>> pool;
    for (int s = 0; s < servers; ++s) {
      pool.push_back(std::make_unique<Server>(dir.path()));
      ASSERT_TRUE(pool.back()->ready()) << pool.back()->Log();
    }
    // Four requesters at once, 25 requests each, one after the other.
    constexpr int kRequesters = 4, kEach = 25;
    std::vector<std::unique_ptr<yxtest::Child>> runs;
    TempDir out;
    for (int k = 0; k < kRequesters; ++k) {
      std::string script = "for i in $(seq " + std::to_string(kEach) +
                           "); do \"$0\" request \"$1\" SERVER --data r" + std::to_string(k) +
                           "-$i --scan 10 || exit 1; done";
      runs.push_back(std::make_unique<yxtest::Child>(yxtest::Child::Start(
          "/bin/sh", {"-c", script, Exe(), dir.path()}, {}, out / ("r" + std::to_string(k)))));
    }
    std::string answers;
    for (int k = 0; k < kRequesters; ++k) {
      EXPECT_EQ(runs[k]->Wait(120000), 0) << servers << " servers, requester " << k << "\n"
                                          << yxtest::ReadText(out / ("r" + std::to_string(k)));
      answers += yxtest::ReadText(out / ("r" + std::to_string(k)));
    }
    // Every requester got each of its answers once.
    for (int k = 0; k < kRequesters; ++k)
      for (int i = 1; i <= kEach; ++i) {
        std::string text = "text \"r" + std::to_string(k) + "-" + std::to_string(i) + "\"";
        EXPECT_EQ(CountOf(answers, "final(65535) " + text), 1u) << servers << " servers: " << text;
      }
    // Each request was taken in by one server and answered by it alone.
    std::map<std::string, int> answered;
    const std::regex sent("answer +id=(-?[0-9]+) [^\\n]* sent");
    int busy = 0;
    for (auto &s : pool) {
      std::string log = s->Log();
      if (CountOf(log, " sent") > 0) ++busy;
      for (std::sregex_iterator it(log.begin(), log.end(), sent), end; it != end; ++it)
        ++answered[(*it)[1]];
    }
    EXPECT_EQ(answered.size(), static_cast<size_t>(kRequesters * kEach)) << servers << " servers";
    for (auto &a : answered) EXPECT_EQ(a.second, 1) << "request " << a.first << " answered twice";
    EXPECT_GE(busy, 2) << "the load was not shared among " << servers << " servers";
    EXPECT_TRUE(yxtest::ListDir(dir.path()).empty());
  }
}

}  // namespace
