// Users who share a directory: senders of two users take one turn at a
// mailbox, and a fetched file keeps the permissions and owner of the file
// it replaces.
#include <sys/file.h>
#include <sys/stat.h>

#include <memory>

#include "ops_helpers.h"

using namespace clitest;

namespace {

// Sets the test's umask, which the programs it starts inherit, for its scope.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(umask(mask)) {}
  ~Umask() { umask(old_); }

 private:
  mode_t old_;
};

// A sender of either user, started in the background.
struct Sender {
  TempDir out;
  std::unique_ptr<yxtest::Child> child;
  Sender(bool unprivileged, const std::vector<std::string> &args)
      : child(std::make_unique<yxtest::Child>(
            unprivileged ? StartUnprivileged(args, out / "log")
                         : yxtest::Child::Start(Exe(), args, {}, out / "log"))) {}
  std::string Log() { return Exists(out / "log") ? yxtest::ReadText(out / "log") : ""; }
  bool WaitFor(const std::string &text, uint32_t ms) {
    return yxtest::WaitUntil([&] { return Contains(Log(), text); }, ms);
  }
};

// Whether someone holds the lock of a mailbox's turn now.
bool TurnHeld(const std::string &lockPath) {
  int fd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

// A turn that a sender of root holds, in a lock file it made under a umask
// of 022, is one a sender of another user waits for: it writes nothing
// into the free mailbox until the turn ends, then is answered.
TEST(CliUsers, ASenderOfAnotherUserWaitsForTheTurnOfRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run senders as another user too";
  if (!UnprivilegedCanRun()) GTEST_SKIP() << "the unprivileged user cannot run " << Exe();
  Umask mask(022);
  TempDir dir;
  chmod(dir.path().c_str(), 0777);
  if (!UnprivilegedCanWrite(dir.path()))
    GTEST_SKIP() << "the unprivileged user cannot reach " << dir.path();
  // Held as a sender of root holds it while it writes its request.
  const std::string lockPath = dir / ".yxlock-SERVER";
  int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  Sender other(true, {"request", dir.path(), "SERVER", "--data", "mine", "--timeout", "30000",
                      "--scan", "10", "--verbose"});
  yxtest::WaitUntil([&] { return Contains(other.Log(), "waiting") || Exists(dir / "SERVER"); },
                    10000);
  EXPECT_FALSE(Exists(dir / "SERVER")) << "written without the turn: " << other.Log();
  EXPECT_TRUE(Contains(other.Log(), "the turn of another yxcomm sender")) << other.Log();
  // The turn ends as a sender ends it: the file goes while still held.
  unlink(lockPath.c_str());
  close(lock);
  Server server(dir.path());
  ASSERT_TRUE(server.ready()) << server.Log();
  EXPECT_EQ(other.child->Wait(20000), 0) << other.Log();
  EXPECT_TRUE(Contains(other.Log(), "text \"mine\"")) << other.Log();
}

// Senders of root and of nobody wait at a mailbox that holds another's
// request; once it is taken each is answered, with its own body, once.
// A lock file left by a sender of root that was killed is a turn the
// other user takes and holds, as one of its own.
TEST(CliUsers, SendersOfTwoUsersTakeTurnsAndEveryOneIsAnswered) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run senders as another user too";
  if (!UnprivilegedCanRun()) GTEST_SKIP() << "the unprivileged user cannot run " << Exe();
  for (bool killedFirst : {false, true}) {
    SCOPED_TRACE(killedFirst ? "after a sender of root was killed" : "with a sender of root");
    Umask mask(022);
    TempDir dir;
    chmod(dir.path().c_str(), 0777);
    if (!UnprivilegedCanWrite(dir.path()))
      GTEST_SKIP() << "the unprivileged user cannot reach " << dir.path();
    yxtest::PublishBytes(dir / "SERVER", RequestBytes(4242, Rsp(4242), "OTHER", 0, "first"));
    auto sender = [&](bool unprivileged, int i) {
      return std::make_unique<Sender>(
          unprivileged, std::vector<std::string>{"request", dir.path(), "SERVER", "--data",
                                                 "body-" + std::to_string(i), "--timeout", "30000",
                                                 "--scan", "10", "--verbose"});
    };
    std::vector<std::unique_ptr<Sender>> senders;
    // The first takes the turn and makes the lock file.
    auto first = sender(false, 0);
    ASSERT_TRUE(first->WaitFor("holds request 4242", 10000)) << first->Log();
    ASSERT_TRUE(TurnHeld(dir / ".yxlock-SERVER"));
    if (killedFirst)
      first->child->Kill();
    else
      senders.push_back(std::move(first));
    for (int i = 1; i <= 7; ++i) {
      senders.push_back(sender(true, i));
      ASSERT_TRUE(senders.back()->WaitFor("waiting", 10000)) << i << ": " << senders.back()->Log();
      if (killedFirst && i == 1) {
        EXPECT_TRUE(TurnHeld(dir / ".yxlock-SERVER"))
            << "the turn is off: " << senders.back()->Log();
      }
    }
    Server server(dir.path());
    ASSERT_TRUE(server.ready()) << server.Log();
    // Each is answered with its own body.
    for (size_t i = 0; i < senders.size(); ++i) {
      const int n = killedFirst ? int(i) + 1 : int(i);
      EXPECT_EQ(senders[i]->child->Wait(40000), 0) << n << ": " << senders[i]->Log();
      EXPECT_TRUE(Contains(senders[i]->Log(), "text \"body-" + std::to_string(n) + "\""))
          << n << ": " << senders[i]->Log();
    }
    const std::string log = server.Log();
    for (int n = killedFirst ? 1 : 0; n <= 7; ++n)
      EXPECT_EQ(CountOf(log, "text \"body-" + std::to_string(n) + "\""), 1u) << n << "\n" << log;
  }
}

// A lock file that this user may not open at all (another user's, made
// unreadable) is a turn that cannot be had: the request waits its time,
// says why, and is not written.
TEST(CliUsers, ALockFileThisUserCannotOpenIsNeverPassedBy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make a lock file of another user";
  if (!UnprivilegedCanRun()) GTEST_SKIP() << "the unprivileged user cannot run " << Exe();
  TempDir dir, out;
  chmod(dir.path().c_str(), 0777);
  if (!UnprivilegedCanWrite(dir.path()))
    GTEST_SKIP() << "the unprivileged user cannot reach " << dir.path();
  yxtest::WriteText(dir / ".yxlock-SERVER", "");
  chmod((dir / ".yxlock-SERVER").c_str(), 0600);
  auto sender = StartUnprivileged(
      {"request", dir.path(), "SERVER", "--data", "x", "--timeout", "500", "--scan", "10"},
      out / "log");
  const int exit = sender.Wait(10000);
  const std::string log = yxtest::ReadText(out / "log");
  EXPECT_EQ(exit, 2) << log;
  EXPECT_TRUE(Contains(log, "cannot be opened by this user")) << log;
  EXPECT_FALSE(Exists(dir / "SERVER")) << "written without a turn: " << log;
}

mode_t ModeOf(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A fetch over an existing LOCAL keeps its permissions, and its owner where
// the user may (root), as `sed -i` does, set-id bits aside; a new LOCAL
// gets the umask's mode.
// In every mode of fetch, and for an empty file.
TEST(CliUsers, AFetchedFileKeepsTheModeAndOwnerOfTheFileItReplaces) {
  TempDir dir, root, work;
  yxtest::WriteBytes(root / "big.bin", Pattern(40000, 3));
  yxtest::WriteText(root / "empty", "");
  Server server(dir.path(), {"--root", root.path()});
  ASSERT_TRUE(server.ready()) << server.Log();
  const bool asRoot = geteuid() == 0;
  struct Case {
    const char *remote;
    bool blocking;
    mode_t before;  // 0: no LOCAL yet
    mode_t mask;
    mode_t after;
  };
  const Case cases[] = {
      {"big.bin", false, 0600, 022, 0600},
      {"big.bin", true, 0600, 022, 0600},
      {"empty", false, 0600, 022, 0600},
      {"big.bin", false, 0640, 077, 0640},
      {"big.bin", false, 0, 022, 0644},
      {"big.bin", true, 0, 077, 0600},
      {"empty", false, 0, 002, 0664},
      {"big.bin", false, 0755, 022, 0755},
      // Content from a peer never becomes set-user-id.
      {"big.bin", false, 04755, 022, 0755},
  };
  int n = 0;
  for (const Case &c : cases) {
    const std::string local = work / ("local-" + std::to_string(n++));
    SCOPED_TRACE(std::string(c.remote) + (c.blocking ? " --blocking" : "") + " over " +
                 std::to_string(c.before));
    if (c.before) {
      yxtest::WriteText(local, "OLD");
      chmod(local.c_str(), c.before);
      // Someone else's file, which root replaces for them.
      if (asRoot) {
        ASSERT_EQ(chown(local.c_str(), 65534, 65534), 0);
      }
    }
    std::vector<std::string> args = {"fetch", dir.path(), "SERVER", c.remote,
                                     local,   "--scan",   "10"};
    if (c.blocking) args.push_back("--blocking");
    Result r;
    {
      Umask mask(c.mask);
      r = Yx(args);
    }
    ASSERT_EQ(r.exit, 0) << r.output;
    EXPECT_EQ(ModeOf(local), c.after) << std::oct << ModeOf(local);
    struct stat st;
    ASSERT_EQ(stat(local.c_str(), &st), 0);
    if (asRoot) {
      EXPECT_EQ(st.st_uid, c.before ? 65534u : 0u);
    }
  }
}

}  // namespace
