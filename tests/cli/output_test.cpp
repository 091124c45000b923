// Output an operator can trust: progress instead of content, quoted
// names, a cleanup that tells every deletion, a bounded dump.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "ops_helpers.h"

using namespace clitest;
using yxtest::Exists;
using yxtest::ListDir;
using yxtest::TempDir;

namespace {

// 6. A fetch shows progress, not its content.
TEST(CliFetch, PrintsALineAtTheEndAndALinePerPartOnlyWhenVerbose) {
  TempDir dir, root, work;
  yxtest::WriteBytes(root / "f.bin", Pattern(200000, 4));
  Server server(dir.path(), {"--root", root.path()});
  ASSERT_TRUE(server.ready()) << server.Log();
  Result plain = Yx({"fetch", dir.path(), "SERVER", "f.bin", work / "a", "--scan", "10"});
  EXPECT_EQ(plain.exit, 0) << plain.output;
  // The content is 200000 bytes, so a fetch that echoed any large share of it would break this
  // limit at once.
  EXPECT_LT(plain.output.size(), 300u) << plain.output;
  EXPECT_TRUE(Contains(plain.output, "200000 bytes in 13 parts")) << plain.output;
  Result verbose =
      Yx({"fetch", dir.path(), "SERVER", "f.bin", work / "b", "--scan", "10", "--verbose"});
  EXPECT_EQ(verbose.exit, 0) << verbose.output;
  // The count must equal the 13 parts that the plain run's closing line reported, one line for
  // each part.
  EXPECT_EQ(CountOf(verbose.output, "part     id="), 13u) << verbose.output;
  EXPECT_LT(verbose.output.size(), 3000u);
  // With --quiet nothing is printed, so the exit status and the fetched file's bytes are the only
  // proof that the transfer worked.
  Result quiet = Yx({"fetch", dir.path(), "SERVER", "f.bin", work / "c", "--scan", "10", "--quiet"});
  EXPECT_EQ(quiet.exit, 0) << quiet.output;
  EXPECT_EQ(quiet.output, "");
  EXPECT_EQ(yxtest::ReadBytes(work / "c"), Pattern(200000, 4));
}

// 7. Names from peers and files never reach the log raw.
TEST(CliLog, SenderAndFileNamesAreQuoted) {
  TempDir dir, out;
  // Raw on a terminal, the newline would start a line that looks like a log entry and ESC [2J
  // would clear the screen. The name has 18 bytes, and RequestBytes keeps the first 16, so the
  // sender in the file ends at "[" and the "2J" is lost.
  const std::string evil = "EV\n2099 forged\x1b[2J";
  Server server(dir.path());
  ASSERT_TRUE(server.ready()) << server.Log();
  // All there before the watcher starts: its first look reports them.
  yxtest::PublishBytes(dir / "WATCH", RequestBytes(4, Rsp(4), evil, 0, "hi"));
  yxtest::WriteText(dir / ("odd\nname\x1b]0;x\x07"), "x");
  Bg watch({"watch", dir.path(), "--scan", "10", "--for", "1500"});
  yxtest::PublishBytes(dir / "SERVER", RequestBytes(3, Rsp(3), evil, 0, "hi"));
  // The raw request is answered before the fetch below posts its own into the same SERVER mailbox.
  ASSERT_TRUE(yxtest::WaitUntil([&] { return Contains(server.Log(), "answer "); }, 10000));
  // A remote name from a peer, refused (no --root), is quoted in the log too.
  Result fetch = Yx({"fetch", dir.path(), "SERVER", "x\n2099 forged\x1b[2J", out / "f", "--scan",
                     "10"});
  EXPECT_EQ(fetch.exit, 3) << fetch.output;
  // The watcher ends by itself after its 1500 ms, so its log is complete when it is read below.
  EXPECT_EQ(watch.child.Wait(10000), 0);
  for (const std::string &log : {server.Log(), watch.Log()}) {
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    EXPECT_EQ(log.find('\x07'), std::string::npos) << log;
    // A quoted name holds a backslash and an n here, so only a real line break before the text can
    // match.
    EXPECT_FALSE(Contains(log, "\n2099 forged")) << log;
  }
  EXPECT_TRUE(Contains(server.Log(), "from=\"EV\\n2099 forged\\x1b[\"")) << server.Log();
  EXPECT_TRUE(Contains(watch.Log(), "\"odd\\nname\\x1b]0;x\\x07\"")) << watch.Log();
}

// 8. cleanup --yes tells exactly what it deleted.
TEST(CliCleanup, ReportsEveryFileItDeletedAndNoOther) {
  TempDir dir;
  for (int i = 0; i < 3000; ++i) yxtest::WriteText(dir / ("old" + std::to_string(i)), "x");
  std::atomic<bool> stop{false};
  // Raised only after a file is written: with made at 5, new0 to new4 exist. No name is used
  // twice, so a name missing later was deleted by the cleanup.
  std::atomic<int> made{0};
  std::thread maker([&] {
    while (!stop) {
      yxtest::WriteText(dir / ("new" + std::to_string(made.load())), "x");
      ++made;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Result r = Yx({"cleanup", dir.path(), "--yes"}, 60000);
  stop = true;
  // The maker must have ended before the directory is listed, or files made after the listing
  // would count as deleted.
  maker.join();
  EXPECT_EQ(r.exit, 0) << r.output.substr(0, 2000);
  std::set<std::string> left;
  for (auto &n : ListDir(dir.path())) left.insert(n);
  size_t gone = 0;
  // Old names come first, then the new ones: 2999 is old2999, 3000 is new0, 3005 is new5.
  for (int i = 0; i < 3000 + made; ++i) {
    std::string name = i < 3000 ? "old" + std::to_string(i) : "new" + std::to_string(i - 3000);
    // The colon after the name keeps "old1" from matching the line of "old10".
    bool listed = Contains(r.output, "  deleted: " + name + ": ");
    if (!left.count(name)) {
      ++gone;
      EXPECT_TRUE(listed) << name << " was deleted without a line";
    } else {
      EXPECT_FALSE(listed) << name << " was listed as deleted but is there";
    }
  }
  // The total is checked against the directory's own state, not against the lines counted in the
  // output.
  EXPECT_TRUE(Contains(r.output, "deleted " + std::to_string(gone) + " files")) << gone;
  Result help = Yx({"cleanup", "--help"});
  for (const char *word : {"EVERY FILE", "notes.txt", "NOTIFY.YX", "YXKSNW", "SLB", "subdirectories"})
    EXPECT_TRUE(Contains(help.output, word)) << word;
}

// A file the system refuses to remove for now (EBUSY): here a mount point,
// as an SMB server refuses a file that a client still holds open for a
// moment after its program closed it. Root only.
struct BusyFile {
  explicit BusyFile(const std::filesystem::path &path) : path_(path) {
    yxtest::WriteText(path_, "held");
    yxtest::WriteText(source_ / "over", "x");
    mounted_ = mount((source_ / "over").c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~BusyFile() { Release(); }
  bool Release() {
    if (mounted_ && umount(path_.c_str()) == 0) mounted_ = false;
    return !mounted_;
  }
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path path_;
  TempDir source_;
  bool mounted_ = false;
};

// 8b. A file busy for a moment is tried again, and deleted once it can be.
TEST(CliCleanup, TriesABusyFileAgainAndDeletesItOnceItIsFree) {
  TempDir dir, out;
  BusyFile busy(dir / "a.rsp");
  if (!busy.mounted()) GTEST_SKIP() << "a bind mount needs root: " << std::strerror(errno);
  yxtest::WriteText(dir / "z.rsp", "x");
  auto cleanup = yxtest::Child::Start(Exe(), {"cleanup", dir.path(), "--yes"}, {}, out / "output");
  // The listing is in name order: a.rsp was tried (and refused) before
  // z.rsp went.
  ASSERT_TRUE(yxtest::WaitUntil([&] { return !Exists(dir / "z.rsp"); }, 10000));
  ASSERT_TRUE(busy.Release());
  EXPECT_EQ(cleanup.Wait(30000), 0);
  const std::string output = yxtest::ReadText(out / "output");
  EXPECT_TRUE(Contains(output, "  deleted: a.rsp: ")) << output;
  EXPECT_TRUE(Contains(output, "deleted 2 files")) << output;
  EXPECT_TRUE(ListDir(dir.path()).empty()) << output;
}

// 8c. One that stays busy is told as left, with why, and not as deleted.
TEST(CliCleanup, TellsABusyFileThatStaysAsLeftAndWhy) {
  TempDir dir;
  BusyFile busy(dir / "a.rsp");
  if (!busy.mounted()) GTEST_SKIP() << "a bind mount needs root: " << std::strerror(errno);
  yxtest::WriteText(dir / "z.rsp", "x");
  Result r = Yx({"cleanup", dir.path(), "--yes"}, 30000);
  EXPECT_EQ(r.exit, 1) << r.output;
  EXPECT_TRUE(Contains(r.output, "could not delete: a.rsp: Device or resource busy (still held open after 3 s")) << r.output;
  EXPECT_FALSE(Contains(r.output, "deleted: a.rsp")) << r.output;
  EXPECT_TRUE(Contains(r.output, "deleted 1 files, 1 could not be deleted")) << r.output;
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"a.rsp"});
}

// 9. dump reads only regular files, and only as far as it shows.
TEST(CliDump, RefusesWhatIsNotARegularFileAndReadsABoundedHead) {
  TempDir dir;
  // Nobody opens the pipe for writing, so a plain blocking open for reading would hang the dump.
  std::string fifo = dir / "PIPE";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::filesystem::create_directory(dir / "SUBDIR");
  yxtest::WriteBytes(dir / "GOOD", RequestBytes(8, Rsp(8), "PEER", 1, "ok"));
  // A big file: its header, then 50 MB of body (sparse).
  std::string big = dir / "BIG";
  yxtest::WriteBytes(big, RequestBytes(9, Rsp(9), "PEER", 1, "start"));
  // The size becomes 52428800 bytes. Less the 38 bytes of header, that leaves the body of 52428762
  // expected below; everything after "start" reads as zeros.
  ASSERT_EQ(truncate(big.c_str(), 50 << 20), 0);
  // The refused paths come first, so the output for GOOD and BIG shows that a refusal does not end
  // the run, though the status is still 2.
  Result r = Yx({"dump", dir / "SUBDIR", fifo, dir / "GOOD", big}, 10000);
  EXPECT_EQ(r.exit, 2) << r.output;
  EXPECT_TRUE(Contains(r.output, "SUBDIR: a directory")) << r.output;
  EXPECT_TRUE(Contains(r.output, "PIPE: not a regular file")) << r.output;
  EXPECT_TRUE(Contains(r.output, "text \"ok\"")) << r.output;
  EXPECT_TRUE(Contains(r.output, "body         52428762 bytes")) << r.output.substr(0, 3000);
  EXPECT_LT(r.output.size(), 20000u);
  Result json = Yx({"dump", "--json", big}, 10000);
  EXPECT_EQ(json.exit, 0);
  EXPECT_LT(json.output.size(), 20000u);
  // The length is that of the whole body, while the bytes shown stop at 4096.
  EXPECT_TRUE(Contains(json.output, "\"bodyLength\":52428762,\"bodyShown\":4096")) << json.output.substr(0, 300);
}

}  // namespace
