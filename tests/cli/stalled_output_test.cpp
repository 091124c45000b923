// A reader that stops reading (a pager left open, a stuck log shipper):
// serving goes on, the log drops what it cannot hold and says so, and a
// stop signal still ends the command.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "ops_helpers.h"

using namespace clitest;

namespace {

// A FIFO whose pipe holds one page, opened here to read and write (so that
// it always has a reader) and never read until Drain: the stalled reader.
class StalledReader {
 public:
  StalledReader() : path_(dir_ / "out") {
    if (mkfifo(path_.c_str(), 0600) != 0) return;
    fd_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0) fcntl(fd_, F_SETPIPE_SZ, 4096);
  }
  ~StalledReader() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  const std::string &path() const { return path_; }
  // Whether anything waits in the pipe.
  bool HasData() const {
    pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
  // Reads what is there now, and keeps it.
  const std::string &Drain() {
    char buf[65536];
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) read_.append(buf, static_cast<size_t>(n));
    return read_;
  }

 private:
  yxtest::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  std::string read_;
};

// yxcomm with standard output into the stalled reader; standard error in
// the run's log.
std::unique_ptr<yxtest::Child> StartInto(const StalledReader &reader,
                                         const std::vector<std::string> &args,
                                         const std::string &log,
                                         const std::map<std::string, std::string> &env = {}) {
  std::vector<std::string> all = {"-c", "exec \"$0\" \"$@\" </dev/null >\"$YXTEST_OUT\"", Exe()};
  all.insert(all.end(), args.begin(), args.end());
  std::map<std::string, std::string> withOut = env;
  withOut["YXTEST_OUT"] = reader.path();
  return std::make_unique<yxtest::Child>(yxtest::Child::Start("/bin/sh", all, withOut, log));
}

// Requests as a peer writes them, each with a response name of its own so
// that no answer waits for another's claim. True when serve took all in.
bool SendAsPeer(const std::string &dir, int32_t first, int count, const std::string &body) {
  for (int32_t id = first; id < first + count; ++id) {
    char name[16];
    std::snprintf(name, sizeof name, "r%07d.rsp", id);
    yxtest::PublishBytes(dir + "/SERVER", RequestBytes(id, name, "PEER", 0, body));
    if (!yxtest::WaitUntil([&] { return !yxtest::Exists(dir + "/SERVER"); }, 10000)) return false;
  }
  return true;
}

TEST(CliStalledOutput, ServeAnswersOnWhileNobodyReadsItsLogAndStopsAtOnce) {
  TempDir dir, out;
  StalledReader reader;
  ASSERT_TRUE(reader.ok());
  auto serve = StartInto(reader, {"serve", dir.path(), "--scan", "10"}, out / "stderr");
  ASSERT_TRUE(yxtest::WaitUntil([&] { return reader.HasData(); }, 10000));
  // Far more log than the pipe holds.
  for (int i = 0; i < 40; ++i) {
    Result r = Yx({"request", dir.path(), "SERVER", "--data", std::string(3000, static_cast<char>('a' + i % 26)),
                   "--scan", "10", "--timeout", "3000"});
    ASSERT_EQ(r.exit, 0) << "request " << i << " found serve stalled by its log\n" << r.output;
  }
  kill(static_cast<pid_t>(serve->id()), SIGTERM);
  EXPECT_EQ(serve->Wait(3000), 143) << "a stop signal must end serve while its log is stalled";
  EXPECT_TRUE(Contains(yxtest::ReadText(out / "stderr"), "standard output was not read"))
      << yxtest::ReadText(out / "stderr") << reader.Drain();
}

// Beyond the backlog lines are dropped, and counted once the log moves.
TEST(CliStalledOutput, ALogBeyondItsBacklogDropsLinesAndSaysHowMany) {
  TempDir dir, out;
  StalledReader reader;
  ASSERT_TRUE(reader.ok());
  // Whole bodies of 4000 binary bytes: 8000 hex digits a line, so that some
  // 130 requests fill the backlog.
  auto serve = StartInto(reader, {"serve", dir.path(), "--scan", "10", "--log-body", "all"},
                         out / "stderr");
  ASSERT_TRUE(yxtest::WaitUntil([&] { return reader.HasData(); }, 10000));
  const auto body = Pattern(4000, 5);
  ASSERT_TRUE(SendAsPeer(dir.path(), 1000, 200, std::string(body.begin(), body.end())))
      << "serve stopped taking requests in\n" << yxtest::ReadText(out / "stderr");
  // The reader reads again: what was held comes, then the count of what
  // was not, then the lines after it.
  reader.Drain();
  ASSERT_TRUE(SendAsPeer(dir.path(), 5000, 1, "after"));
  EXPECT_TRUE(yxtest::WaitUntil([&] { return Contains(reader.Drain(), "id=5000"); }, 10000))
      << reader.Drain().size();
  const std::string &log = reader.Drain();
  const size_t dropped = log.find(" log lines: the log was not read as fast as it was written");
  ASSERT_NE(dropped, std::string::npos) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  EXPECT_LT(dropped, log.find("id=5000"));
  EXPECT_NE(log.find("request  id=1000 "), std::string::npos) << "the first lines were held";
  kill(static_cast<pid_t>(serve->id()), SIGTERM);
  EXPECT_EQ(serve->Wait(3000), 143);
}

// fetch LOCAL - into a reader that never reads: a stop signal ends it, and
// what it left behind goes.
TEST(CliStalledOutput, FetchToAStalledStandardOutputEndsOnAStopSignal) {
  TempDir dir, root, out, tmp;
  yxtest::WriteBytes(root / "big.bin", Pattern(1 << 20, 7));
  Server server(dir.path(), {"--root", root.path()});
  ASSERT_TRUE(server.ready()) << server.Log();
  StalledReader reader;
  ASSERT_TRUE(reader.ok());
  auto fetch = StartInto(reader, {"fetch", dir.path(), "SERVER", "big.bin", "-", "--scan", "10"},
                         out / "stderr", {{"TMPDIR", tmp.path()}});
  // The content has started to come out.
  ASSERT_TRUE(yxtest::WaitUntil([&] { return reader.HasData(); }, 20000))
      << yxtest::ReadText(out / "stderr");
  kill(static_cast<pid_t>(fetch->id()), SIGTERM);
  EXPECT_EQ(fetch->Wait(3000), 143) << "a stop signal must end a fetch blocked on its output\n"
                                    << yxtest::ReadText(out / "stderr");
  EXPECT_TRUE(Contains(yxtest::ReadText(out / "stderr"), "stopped by SIGTERM"))
      << yxtest::ReadText(out / "stderr");
  EXPECT_TRUE(yxtest::ListDir(tmp.path()).empty()) << "the content's temporary file must go";
}

}  // namespace
