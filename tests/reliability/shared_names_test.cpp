// Names that processes sharing one directory make at the same moment: the
// probe's test files, and the private names under which servers of one
// socket take its requests in. Two processes in one millisecond must never
// pick one name.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bodies.h"
#include "platform/platform.h"
#include "rel_util.h"
#include "support.h"
#include "yxcomm.h"

using namespace reltest;
using yxtest::Child;
using yxtest::ListDir;
using yxtest::TempDir;

namespace {

// Forks `count` children that start `body` together, and returns their
// exit codes (-1 for one that crashed or outlived the deadline, then killed).
std::vector<int> Together(int count, const std::function<int()> &body, uint32_t deadlineMs) {
  std::vector<int> codes(size_t(count), -1);
  int gate[2];
  if (pipe(gate) != 0) return codes;
  std::fflush(nullptr);
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      char c;
      while (read(gate[0], &c, 1) < 0) {
      }
      _exit(body() & 0xFF);
    }
    pids.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);  // the start
  for (uint32_t waited = 0; waited < deadlineMs; waited += 10) {
    bool running = false;
    for (size_t i = 0; i < pids.size(); ++i) {
      if (pids[i] <= 0) continue;
      int status = 0;
      if (waitpid(pids[i], &status, WNOHANG) == pids[i]) {
        codes[i] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pids[i] = 0;
      } else {
        running = true;
      }
    }
    if (!running) return codes;
    usleep(10000);
  }
  for (pid_t pid : pids) {
    if (pid <= 0) continue;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return codes;
}

std::vector<std::string> Fields(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

}  // namespace

// Eight processes probe one healthy directory over and over at the same
// time: every probe passes, and nothing is left.
TEST(SharedNames, ProbesOfOneDirectoryAtOnceAllPass) {
  TempDir dir;
  constexpr int kProcesses = 8;
  constexpr int kRounds = 300;
  const std::vector<int> failures = Together(
      kProcesses,
      [&] {
        const std::string config = "CommDir=" + dir.path();
        YXCOMM comm = YxCommCreate(0, config.c_str());
        if (comm == nullptr) return 255;
        int failed = 0;
        for (int i = 0; i < kRounds; ++i) failed += YxCommCheck(comm) == 1 ? 0 : 1;
        YxCommDestroy(comm);
        return failed > 254 ? 254 : failed;
      },
      60000);
  for (int i = 0; i < kProcesses; ++i)
    EXPECT_EQ(failures[size_t(i)], 0) << "probes of process " << i << " failed on a healthy directory";
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{});
}

// Several servers of one socket in one directory share its requests: each
// request is taken in by exactly one of them and answered once. The private
// names that servers killed earlier left behind (one for each millisecond
// of the run) are in the way of any name made from the tick alone.
class ServersOfOneSocket : public ::testing::TestWithParam<int> {};

TEST_P(ServersOfOneSocket, EveryRequestIsTakenInOnceAndAnsweredOnce) {
  TempDir tmp;
  const std::string dir = tmp / "comm";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  const int servers = GetParam();
  const uint32_t now = yx::plat::GetTickCount();
  for (uint32_t t = now; t != now + 8000; ++t) {
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.rq!", static_cast<unsigned long>(t));
    yxtest::WriteBytes(dir + "/" + name, RequestBytes(1, "00000001.rsp", "DEAD", 5, "left"));
  }
  auto leftovers = [&] {
    size_t n = 0;
    for (const std::string &name : ListDir(dir)) n += name.size() == 12 && name.substr(8) == ".rq!";
    return n;
  };
  const size_t planted = leftovers();
  constexpr int kRequesters = 4;
  std::vector<Child> answerers, requesters;
  for (int i = 0; i < servers; ++i) {
    const std::string n = std::to_string(i);
    answerers.push_back(Child::Start(PeerProgram(), {"answer", dir, "SRV", "1", "0", "60000"},
                                     {{"YXPEER_TIMEOUT", "1500"}}, tmp / ("a" + n)));
  }
  for (int i = 0; i < servers; ++i)
    ASSERT_TRUE(yxtest::WaitUntil(
        [&] { return !LinesWith(tmp / ("a" + std::to_string(i)), "READY").empty(); }, 10000));
  // Ids apart, so that each answer has one owner.
  for (int i = 0; i < kRequesters; ++i) {
    const std::string n = std::to_string(i);
    requesters.push_back(Child::Start(PeerProgram(),
                                      {"request", dir, "R" + n, "SRV", "100000", "3000", "r" + n},
                                      {{"YXPEER_TIMEOUT", "1500"},
                                       {"YXPEER_FIRST_ID", std::to_string(1 + 1000000 * i)}},
                                      tmp / ("r" + n)));
  }
  for (auto &r : requesters) EXPECT_EQ(r.Wait(60000), 0);
  for (auto &a : answerers) a.Kill();

  std::map<std::string, int> takenBy;  // request body -> server
  long takenTwice = 0, taken = 0;
  for (int i = 0; i < servers; ++i) {
    for (const std::string &l : LinesWith(tmp / ("a" + std::to_string(i)), "REQ ")) {
      auto f = Fields(l);
      ASSERT_GE(f.size(), 5u) << l;
      ++taken;
      if (!takenBy.emplace(f[4], i).second) {
        ++takenTwice;
        if (takenTwice <= 5)
          ADD_FAILURE() << "taken in by servers " << takenBy[f[4]] << " and " << i << ": " << l;
      }
    }
  }
  long answered = 0;
  for (int i = 0; i < kRequesters; ++i) {
    const std::string out = tmp / ("r" + std::to_string(i));
    ASSERT_EQ(LinesWith(out, "DONE").size(), 1u) << "requester " << i << " did not finish";
    for (const std::string &l : LinesWith(out, "RSP ")) {
      auto f = Fields(l);
      ASSERT_GE(f.size(), 4u) << l;
      EXPECT_EQ(f[3], "own") << "an answer that was not the requester's, or came twice: " << l;
      ++answered;
    }
  }
  EXPECT_EQ(takenTwice, 0);
  EXPECT_EQ(leftovers(), planted) << "what the killed servers left is not ours to take";
  EXPECT_GT(answered, 100);
  std::printf("%d servers: %ld requests taken in, %ld of them twice; %ld answered\n", servers,
              taken, takenTwice, answered);
}

INSTANTIATE_TEST_SUITE_P(TwoAndThree, ServersOfOneSocket, ::testing::Values(2, 3));
