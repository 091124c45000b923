// Peers that use up what serve and a fetch have: descriptors held by
// answers nobody claims, a mailbox of a gigabyte, a private directory that
// cannot be made, temporary names that are taken already.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "ops_helpers.h"

using namespace clitest;

namespace {

// yxcomm started by a shell that first limits it (`limits`, ulimit
// commands) and plants an empty file ".yxpart-PID-1" in each of
// `plantIn`, the name a temporary of that process would take first if the
// names were numbered from 1; `exec` keeps the shell's process id.
struct Shelled {
  TempDir out;
  std::unique_ptr<yxtest::Child> child;
  Shelled(const std::string &limits, const std::vector<std::string> &plantIn,
          const std::vector<std::string> &args,
          const std::map<std::string, std::string> &env = {}) {
    std::string script = limits + "\n";
    for (const std::string &dir : plantIn) script += ": > '" + dir + "/.yxpart-'$$-1\n";
    script += "exec \"$0\" \"$@\" </dev/null";
    std::vector<std::string> all = {"-c", script, Exe()};
    all.insert(all.end(), args.begin(), args.end());
    child = std::make_unique<yxtest::Child>(yxtest::Child::Start("/bin/sh", all, env, out / "log"));
  }
  std::string Log() { return Exists(out / "log") ? yxtest::ReadText(out / "log") : ""; }
  bool WaitFor(const std::string &text, uint32_t ms) {
    return yxtest::WaitUntil([&] { return Contains(Log(), text); }, ms);
  }
  ~Shelled() {
    if (child->Running()) {
      kill(static_cast<pid_t>(child->id()), SIGTERM);
      child->Wait(3000);
    }
  }
};

std::string FetchBody(const std::string &remote) {
  return remote + std::string(1, '\0') + "y0000.yx" + std::string(1, '\0');
}

// A peer sends a hundred fetches with response names of its own and
// never claims a part. serve, limited to 64 descriptors, still answers a
// fetch of another requester: an answer that waits for its claim holds no
// descriptor.
TEST(CliPeers, AnswersNobodyClaimsHoldNoDescriptors) {
  TempDir dir, root, work;
  const auto content = Pattern(100000, 11);
  yxtest::WriteBytes(root / "big.bin", content);
  Shelled serve(
      "ulimit -n 64", {},
      {"serve", dir.path(), "--root", root.path(), "--scan", "10", "--part-timeout", "120000"});
  ASSERT_TRUE(serve.WaitFor("serving socket", 10000)) << serve.Log();
  constexpr int kUnclaimed = 100;
  for (int i = 1; i <= kUnclaimed; ++i) {
    const std::string name = "own" + std::to_string(i) + ".r";
    const std::string body = FetchBody("big.bin");
    yxtest::PublishBytes(dir / "SERVER", RequestBytes(9000 + i, name, "PEER", 1, body));
    // Its first part lies under the peer's own name once it is taken in.
    ASSERT_TRUE(yxtest::WaitUntil([&] { return Exists(dir / name); }, 10000)) << i << "\n"
                                                                              << serve.Log();
  }
  Result r = Yx({"fetch", dir.path(), "SERVER", "big.bin", work / "got", "--scan", "10"});
  EXPECT_EQ(r.exit, 0) << r.output << "\n" << serve.Log();
  EXPECT_TRUE(Exists(work / "got") && yxtest::ReadBytes(work / "got") == content) << r.output;
  EXPECT_FALSE(Contains(serve.Log(), std::strerror(EMFILE))) << serve.Log();
}

// The file is opened again for each part: one that another file replaced
// between two parts ends the answer with status 4 and says so, and no
// byte of the new file goes out as if it were the rest of the old one.
TEST(CliPeers, AFileReplacedBetweenPartsEndsItsAnswerWithStatusFour) {
  TempDir dir, root;
  yxtest::WriteBytes(root / "f.bin", Pattern(40000, 5));
  Shelled serve("", {}, {"serve", dir.path(), "--root", root.path(), "--scan", "10"});
  ASSERT_TRUE(serve.WaitFor("serving socket", 10000)) << serve.Log();
  yxtest::PublishBytes(dir / "SERVER", RequestBytes(77, "mine.r", "PEER", 1, FetchBody("f.bin")));
  ASSERT_TRUE(yxtest::WaitUntil([&] { return Exists(dir / "mine.r"); }, 10000)) << serve.Log();
  yxtest::PublishBytes(root / "f.bin", Pattern(40000, 6));
  // Each part is claimed as a requester claims it: it goes from under the
  // name. The second was read ahead, from the old file, with the first
  // (every part after the first holds two status bytes of its 16384).
  const auto claim = [&] {
    EXPECT_EQ(rename((dir / "mine.r").c_str(), (dir / "claimed").c_str()), 0);
    return yxtest::WaitUntil([&] { return Exists(dir / "mine.r"); }, 10000);
  };
  ASSERT_TRUE(claim()) << serve.Log();
  const auto old = Pattern(40000, 5);
  const auto part = yxtest::ReadBytes(dir / "mine.r");
  std::vector<uint8_t> body = {0, 0};
  body.insert(body.end(), old.begin() + 16384, old.begin() + 16384 + 16382);
  ASSERT_EQ(part.size(), 24 + body.size());
  EXPECT_TRUE(std::equal(body.begin(), body.end(), part.begin() + 24)) << "not the old file's";
  ASSERT_TRUE(claim()) << serve.Log();
  const auto second = yxtest::ReadBytes(dir / "mine.r");
  ASSERT_GE(second.size(), 26u);
  EXPECT_EQ(second[4], 0xff) << "not the final part";
  EXPECT_EQ(second[24], 4);
  EXPECT_EQ(second[25], 0);
  const std::string text(second.begin() + 26, second.end());
  EXPECT_TRUE(Contains(text, "another file came under its name")) << text;
}

// A peer leaves a mailbox of a gigabyte (sparse: it costs the disk
// nothing). serve's carbon copy of it holds what the intake reads: under a
// limit of a megabyte for every file it writes, serve lives on, answers
// it with the first 4096 bytes of its body, and answers the next request.
TEST(CliPeers, AMailboxOfAGigabyteIsCopiedNoFurtherThanItIsRead) {
  TempDir dir;
  // dash counts in blocks of 512 bytes.
  Shelled serve("ulimit -f 2048", {}, {"serve", dir.path(), "--scan", "10"});
  ASSERT_TRUE(serve.WaitFor("serving socket", 10000)) << serve.Log();
  const std::string body(5000, 'b');
  yxtest::WriteBytes(dir / "big.tmp", RequestBytes(31, Rsp(31), "PEER", 7, body));
  ASSERT_EQ(truncate((dir / "big.tmp").c_str(), off_t(1) << 30), 0);
  ASSERT_EQ(rename((dir / "big.tmp").c_str(), (dir / "SERVER").c_str()), 0);
  ASSERT_TRUE(yxtest::WaitUntil([&] { return Exists(dir / Rsp(31)); }, 20000)) << "never answered\n"
                                                                               << serve.Log();
  const auto answer = yxtest::ReadBytes(dir / Rsp(31));
  EXPECT_EQ(answer.size(), 24u + 4096u);
  Result r = Yx({"request", dir.path(), "SERVER", "--data", "ping", "--scan", "10"});
  EXPECT_EQ(r.exit, 0) << r.output << "\n" << serve.Log();
  EXPECT_TRUE(serve.child->Running()) << serve.Log();
}

// Without a private directory for the carbon copies serve would have to
// guess every response name; it does not start, and says why.
TEST(CliPeers, ServeWithoutItsPrivateDirectoryDoesNotStart) {
  TempDir dir, tmp;
  yxtest::WriteText(tmp / "file", "");
  const struct {
    std::string tmpdir;
    int error;
  } cases[] = {{tmp / "missing", ENOENT}, {tmp / "file", ENOTDIR}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.tmpdir);
    Shelled serve("", {}, {"serve", dir.path(), "--scan", "10"}, {{"TMPDIR", c.tmpdir}});
    EXPECT_EQ(serve.child->Wait(10000), 2) << serve.Log();
    EXPECT_TRUE(Contains(serve.Log(), Quoted(c.tmpdir))) << serve.Log();
    EXPECT_TRUE(Contains(serve.Log(), std::strerror(c.error))) << serve.Log();
    EXPECT_FALSE(Contains(serve.Log(), "serving")) << serve.Log();
  }
}

// A temporary name that is taken already (a killed run's leftover under
// the same process id, as PID 1 in a container has it) is passed by:
// fetch into LOCAL, fetch to standard output through $TMPDIR, and a push
// stored by serve each still work, and the file planted stays.
TEST(CliPeers, ATakenTemporaryNameIsPassedBy) {
  TempDir dir, root, work, tmp;
  yxtest::WriteText(root / "f.txt", "content");
  Shelled serve("", {root.path()}, {"serve", dir.path(), "--root", root.path(), "--scan", "10"});
  ASSERT_TRUE(serve.WaitFor("serving socket", 10000)) << serve.Log();
  yxtest::WriteText(work / "p.txt", "pushed");
  const struct {
    std::vector<std::string> args;
    std::string plantIn;
  } cases[] = {
      {{"fetch", dir.path(), "SERVER", "f.txt", work / "got", "--scan", "10"}, work.path()},
      {{"fetch", dir.path(), "SERVER", "f.txt", "-", "--scan", "10"}, tmp.path()},
      {{"push", dir.path(), "SERVER", work / "p.txt", "p.txt", "--scan", "10"}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[4]);
    std::vector<std::string> plant;
    if (!c.plantIn.empty()) plant.push_back(c.plantIn);
    Shelled run("", plant, c.args, {{"TMPDIR", tmp.path()}});
    EXPECT_EQ(run.child->Wait(20000), 0) << run.Log();
  }
  EXPECT_TRUE(Exists(work / "got") && yxtest::ReadText(work / "got") == "content");
  EXPECT_TRUE(Exists(root / "p.txt") && yxtest::ReadText(root / "p.txt") == "pushed");
  // Each planted file is left as it was; nothing else stays.
  for (const std::string *d : {&work.path(), &tmp.path(), &root.path()}) {
    size_t parts = 0;
    for (const std::string &n : ListDir(*d)) parts += n.compare(0, 8, ".yxpart-") == 0;
    EXPECT_EQ(parts, 1u) << *d;
  }
}

}  // namespace
