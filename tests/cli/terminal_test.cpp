// request --blocking on a terminal: the question is asked there.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "cli_helpers.h"

using namespace clitest;
using yxtest::TempDir;

namespace {

// yxcomm with its standard input and output on a pseudo-terminal.
class OnTerminal {
 public:
  explicit OnTerminal(const std::vector<std::string> &args) {
    std::vector<std::string> all = {Exe()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~OnTerminal() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool started() const { return pid_ > 0; }

  // Reads what the program printed until `text` shows or the deadline passed.
  bool WaitFor(const std::string &text, uint32_t ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!Contains(seen_, text)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      end - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return false;
      struct pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[512];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return Contains(seen_, text);
      seen_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  void Type(const std::string &text) { (void)!write(master_, text.data(), text.size()); }
  int Wait(uint32_t ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      WaitFor("\x01never", 20);  // keep draining the terminal
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
    }
    return -1;
  }
  const std::string &seen() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  std::string seen_;
};

TEST(CliTerminal, RetryAtTheQuestionWaitsOnAndCancelGivesUp) {
  {
    TempDir dir;
    OnTerminal t({"request", dir.path(), "SERVER", "--data", "late", "--blocking", "--scan", "10",
                  "--timeout", "200", "--config", "FirstRequestId=1"});
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.WaitFor("[r]etry or [c]ancel?", 10000)) << t.seen();
    EXPECT_TRUE(Contains(t.seen(), "No response from workstation")) << t.seen();
    // The answer comes once somebody serves; Retry claims it at once.
    Server server(dir.path());
    ASSERT_TRUE(server.ready()) << server.Log();
    ASSERT_TRUE(yxtest::WaitUntil([&] { return yxtest::Exists(dir / "00000001.rsp"); }, 10000));
    t.Type("r\n");
    EXPECT_EQ(t.Wait(15000), 0) << t.seen();
    EXPECT_TRUE(Contains(t.seen(), "text \"late\"")) << t.seen();
  }
  {
    TempDir dir;
    OnTerminal t({"request", dir.path(), "NOBODY", "--data", "x", "--blocking", "--scan", "10",
                  "--timeout", "200"});
    ASSERT_TRUE(t.WaitFor("[r]etry or [c]ancel?", 10000)) << t.seen();
    t.Type("c\n");
    EXPECT_EQ(t.Wait(15000), 1) << t.seen();
    EXPECT_FALSE(yxtest::Exists(dir / "NOBODY"));
  }
}

// A fetch of many parts shows one progress line on a terminal, rewritten
// in place, and then its result.
TEST(CliTerminal, FetchShowsProgressInPlace) {
  TempDir dir, root, work;
  yxtest::WriteBytes(root / "f.bin", Pattern(200000, 6));
  Server server(dir.path(), {"--root", root.path()});
  ASSERT_TRUE(server.ready()) << server.Log();
  OnTerminal t({"fetch", dir.path(), "SERVER", "f.bin", work / "f.bin", "--scan", "10"});
  ASSERT_TRUE(t.started());
  EXPECT_EQ(t.Wait(20000), 0) << t.seen();
  EXPECT_TRUE(Contains(t.seen(), "\r\033[Kfetching \"f.bin\": ")) << t.seen();
  EXPECT_TRUE(Contains(t.seen(), "13 parts, 195.3 KiB in ")) << t.seen();
  // The time it took and the rate; the size is not known ahead.
  EXPECT_TRUE(Contains(t.seen(), " KiB/s (size not told ahead)")) << t.seen();
  EXPECT_TRUE(Contains(t.seen(), "200000 bytes in 13 parts")) << t.seen();
  EXPECT_FALSE(Contains(t.seen(), "hex ")) << t.seen();
}

}  // namespace
