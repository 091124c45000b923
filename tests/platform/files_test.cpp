// Files on descriptors, the no-replace rename (also raced by processes and
// through the link fallback), removal and access.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "support.h"
#include "test_util.h"

namespace plat = yx::plat;
using yxtest::ReadText;
using yxtest::TempDir;
using yxtest::WriteText;

TEST(Files, CreateWriteSeekReadWithWindowsResults) {
  TempDir dir;
  const std::string path = dir / "a.bin";
  plat::File f = plat::Create(path.c_str());
  ASSERT_NE(f, plat::kNoFile);
  EXPECT_EQ(plat::Write(f, "hello world", 11), 11);
  EXPECT_EQ(plat::Write(f, "", 0), 0);
  EXPECT_EQ(plat::Close(f), 0);

  f = plat::OpenRead(path.c_str(), plat::Share::DenyWrite);
  ASSERT_GE(f, 0);
  EXPECT_EQ(plat::Seek(f, 0, 2), 11);
  EXPECT_EQ(plat::Seek(f, 6, 0), 6);
  EXPECT_EQ(plat::Seek(f, -2, 1), 4);
  EXPECT_EQ(plat::Seek(f, 0, 3), -1) << "unknown origin";
  EXPECT_EQ(plat::Seek(f, -100, 0), -1);
  char buf[32] = {};
  EXPECT_EQ(plat::Read(f, buf, sizeof buf), 7);
  EXPECT_STREQ(buf, "o world");
  EXPECT_EQ(plat::Read(f, buf, sizeof buf), 0) << "0 at the end of the file";
  EXPECT_EQ(plat::Write(f, "x", 1), -1) << "opened for reading only";
  EXPECT_EQ(plat::Close(f), 0);

  // Create empties an existing file.
  f = plat::Create(path.c_str());
  ASSERT_NE(f, plat::kNoFile);
  plat::Close(f);
  EXPECT_EQ(ReadText(path), "");
}

TEST(Files, FailuresGiveTheWindowsResults) {
  TempDir dir;
  const std::string missing = dir / "no/such/file";
  EXPECT_EQ(plat::Create(missing.c_str()), plat::kNoFile);
  EXPECT_LT(plat::OpenRead(missing.c_str(), plat::Share::DenyNone), 0);
  EXPECT_LT(plat::OpenRead((dir / "absent").c_str(), plat::Share::DenyWrite), 0);
  char buf[4];
  EXPECT_EQ(plat::Read(plat::kNoFile, buf, sizeof buf), -1);
  EXPECT_EQ(plat::Write(plat::kNoFile, buf, sizeof buf), -1);
  EXPECT_EQ(plat::Seek(plat::kNoFile, 0, 0), -1);
  EXPECT_EQ(plat::Close(plat::kNoFile), -1);

  const std::string taken = dir / "taken";
  WriteText(taken, "keep");
  EXPECT_EQ(plat::CreateNew(taken.c_str()), plat::kNoFile);
  EXPECT_EQ(ReadText(taken), "keep");
  plat::File f = plat::CreateNew((dir / "fresh").c_str());
  EXPECT_NE(f, plat::kNoFile);
  plat::Close(f);
}

// Anything but a regular file under a name is refused at once, by every
// open: a pipe (which would wait for a writer or a reader), a directory, a
// symbolic link (never followed, so a create cannot write through it).
TEST(Files, OpensTakeOnlyRegularFilesAndFollowNoLink) {
  TempDir dir;
  const std::string target = dir / "target";
  WriteText(target, "keep");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0666), 0);
  ASSERT_EQ(mkdir((dir / "dir").c_str(), 0777), 0);
  ASSERT_EQ(symlink(target.c_str(), (dir / "link").c_str()), 0);
  // Both ends held open here, so that an open that would wait cannot hang
  // the test: it succeeds, and the test fails.
  const int ends = open((dir / "fifo").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(ends, 0);
  for (const char *name : {"fifo", "dir", "link"}) {
    const std::string path = dir / name;
    EXPECT_EQ(plat::OpenRead(path.c_str(), plat::Share::DenyNone), plat::kNoFile) << name;
    EXPECT_EQ(plat::OpenRead(path.c_str(), plat::Share::DenyWrite), plat::kNoFile) << name;
    EXPECT_EQ(plat::Create(path.c_str()), plat::kNoFile) << name;
    uint32_t code = 0;
    EXPECT_EQ(plat::OpenCreate(path.c_str(), &code), plat::kNoFile) << name;
    EXPECT_NE(code, 0u) << name;
  }
  close(ends);
  EXPECT_EQ(ReadText(target), "keep");
  // A regular file opens and reads as before.
  plat::File f = plat::OpenRead(target.c_str(), plat::Share::DenyNone);
  ASSERT_NE(f, plat::kNoFile);
  char buf[8] = {};
  EXPECT_EQ(plat::Read(f, buf, sizeof buf), 4);
  plat::Close(f);
}

TEST(Files, OpenCreateReadsWritesAndReportsTheSystemError) {
  TempDir dir;
  uint32_t code = 12345;
  EXPECT_EQ(plat::OpenCreate((dir / "no/dir/probe").c_str(), &code), plat::kNoFile);
  EXPECT_EQ(code, uint32_t(ENOENT));

  const std::string path = dir / "probe";
  WriteText(path, "old content");
  plat::File f = plat::OpenCreate(path.c_str(), &code);
  ASSERT_NE(f, plat::kNoFile);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(plat::Seek(f, 0, 2), 0) << "emptied";
  EXPECT_EQ(plat::Write(f, "abc", 3), 3);
  EXPECT_EQ(plat::Seek(f, 0, 0), 0);
  char buf[8] = {};
  EXPECT_EQ(plat::Read(f, buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "abc");
  plat::Close(f);
}

// Writes go out whole however the kernel splits them; interrupted calls
// are repeated; a failing call is a failure, not a short success.
TEST(Files, WriteAndReadSurviveShortAndInterruptedCalls) {
  static int calls;
  static int failAt;
  calls = 0;
  failAt = -1;
  plattest::SyscallOverride over;
  over.table().write = [](int fd, const void *b, size_t n) -> ssize_t {
    ++calls;
    if (calls == failAt) {
      errno = EIO;
      return -1;
    }
    if (calls % 3 == 1) {
      errno = EINTR;
      return -1;
    }
    return ::write(fd, b, n < 3 ? n : 3);
  };
  over.table().read = [](int fd, void *b, size_t n) -> ssize_t {
    if (++calls % 2 == 0) {
      errno = EINTR;
      return -1;
    }
    return ::read(fd, b, n < 2 ? n : 2);
  };
  TempDir dir;
  const std::string path = dir / "w";
  plat::File f = plat::Create(path.c_str());
  ASSERT_NE(f, plat::kNoFile);
  const char text[] = "0123456789abcdef";
  EXPECT_EQ(plat::Write(f, text, 16), 16);
  calls = 0;
  failAt = 4;  // a later call of the next write fails
  EXPECT_EQ(plat::Write(f, text, 16), -1);
  plat::Close(f);
  EXPECT_EQ(ReadText(path).substr(0, 16), text);

  f = plat::OpenRead(path.c_str(), plat::Share::DenyNone);
  ASSERT_GE(f, 0);
  char buf[17] = {};
  calls = 0;
  EXPECT_EQ(plat::Read(f, buf, 16), 16);
  EXPECT_STREQ(buf, text);
  plat::Close(f);
}

TEST(Files, RemoveDeletesFilesOnlyAndKeepsTheError) {
  TempDir dir;
  const std::string sub = dir / "sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0777), 0);
  EXPECT_EQ(plat::RemoveFile(sub.c_str()), -1);
  EXPECT_NE(plat::LastError(), 0);
  EXPECT_TRUE(yxtest::Exists(sub)) << "an empty directory was removed";

  const std::string file = dir / "f";
  WriteText(file, "x");
  EXPECT_EQ(plat::RemoveFile(file.c_str()), 0);
  EXPECT_FALSE(yxtest::Exists(file));
  EXPECT_EQ(plat::RemoveFile(file.c_str()), -1);
  EXPECT_EQ(plat::LastError(), ENOENT);
}

TEST(Files, RenameReplaceReplaces) {
  TempDir dir;
  WriteText(dir / "a", "new");
  WriteText(dir / "b", "old");
  EXPECT_EQ(plat::RenameReplace((dir / "a").c_str(), (dir / "b").c_str()), 0);
  EXPECT_EQ(ReadText(dir / "b"), "new");
  EXPECT_FALSE(yxtest::Exists(dir / "a"));
  EXPECT_EQ(plat::RenameReplace((dir / "a").c_str(), (dir / "b").c_str()), -1);
  EXPECT_EQ(plat::LastError(), ENOENT);
}

TEST(Files, AccessModes) {
  static int lastMode;
  TempDir dir;
  const std::string file = dir / "f";
  WriteText(file, "x");
  EXPECT_EQ(plat::Access(file.c_str(), 0), 0);
  EXPECT_EQ(plat::Access(file.c_str(), 6), 0);
  EXPECT_EQ(plat::Access(dir.path().c_str(), 6), 0);
  EXPECT_EQ(plat::Access((dir / "none").c_str(), 0), -1);
  EXPECT_EQ(plat::Access((dir / "none").c_str(), 6), -1);

  // What the modes ask of the system (running as root, the permission
  // bits alone would not refuse anything).
  plattest::SyscallOverride over;
  over.table().access = [](const char *, int mode) -> int {
    lastMode = mode;
    errno = EACCES;
    return -1;
  };
  EXPECT_EQ(plat::Access(file.c_str(), 0), -1);
  EXPECT_EQ(lastMode, F_OK);
  EXPECT_EQ(plat::Access(file.c_str(), 6), -1);
  EXPECT_EQ(lastMode, R_OK | W_OK);
}

// ---------------------------------------------------------------- no-replace rename

namespace {

// How the rename is made: the kernel's flag, or the link fallback that is
// taken when the file system refuses the flag with that error.
struct RenameMode {
  const char *name;
  int refusal;  // 0: renameat2 works
};

void PrintTo(const RenameMode &m, std::ostream *os) { *os << m.name; }

int g_refusal = 0;
int g_linkCalls = 0;

int RefusingRenameat2(int, const char *, int, const char *, unsigned int) {
  errno = g_refusal;
  return -1;
}

int CountingLink(const char *from, const char *to) {
  ++g_linkCalls;
  return ::link(from, to);
}

class NoReplaceRename : public testing::TestWithParam<RenameMode> {
 protected:
  void SetUp() override {
    g_linkCalls = 0;
    g_refusal = GetParam().refusal;
    if (g_refusal != 0) over_.table().renameat2 = RefusingRenameat2;
    over_.table().link = CountingLink;
  }
  void ExpectPath() const {
    if (GetParam().refusal != 0)
      EXPECT_GT(g_linkCalls, 0) << "the link fallback was not taken";
    else
      EXPECT_EQ(g_linkCalls, 0);
  }
  plattest::SyscallOverride over_;
  TempDir dir_;
};

// Exit codes of a racing child.
enum { kWon = 0, kExists = 1, kMissing = 2, kOther = 3, kWrongPath = 4 };

// Runs in a child: also says when the claim did not go the way the mode
// asks for (the fallback's link, or none).
int Claim(const std::string &from, const std::string &to) {
  g_linkCalls = 0;
  int code = kOther;
  if (plat::RenameNoReplace(from.c_str(), to.c_str()) == 0)
    code = kWon;
  else if (plat::LastError() == EEXIST)
    code = kExists;
  else if (plat::LastError() == ENOENT)
    code = kMissing;
  if ((g_linkCalls > 0) != (g_refusal != 0)) return kWrongPath;
  return code;
}

}  // namespace

TEST_P(NoReplaceRename, MovesAndNeverReplaces) {
  const std::string a = dir_ / "00000001.rsp", b = dir_ / "00000001.@@@";
  WriteText(a, "first");
  EXPECT_EQ(plat::RenameNoReplace(a.c_str(), b.c_str()), 0);
  EXPECT_FALSE(yxtest::Exists(a));
  EXPECT_EQ(ReadText(b), "first");

  WriteText(a, "second");
  EXPECT_EQ(plat::RenameNoReplace(a.c_str(), b.c_str()), -1);
  EXPECT_EQ(plat::LastError(), plat::ErrorExists());
  EXPECT_EQ(ReadText(a), "second") << "the source must stay";
  EXPECT_EQ(ReadText(b), "first") << "the target must not be replaced";

  EXPECT_EQ(plat::RenameNoReplace((dir_ / "gone").c_str(), (dir_ / "x").c_str()), -1);
  EXPECT_EQ(plat::LastError(), ENOENT);
  EXPECT_FALSE(yxtest::Exists(dir_ / "x"));
  ExpectPath();
}

// Many processes claim one file, each to its own claim name: one has it.
TEST_P(NoReplaceRename, RacersForOneFileToTheirOwnNames) {
  constexpr int kRacers = 12;
  for (int round = 0; round < 15; ++round) {
    const std::string source = dir_ / ("src" + std::to_string(round));
    WriteText(source, "payload " + std::to_string(round));
    auto codes = plattest::RaceChildren(kRacers, [&](int i) {
      return Claim(source, dir_ / ("claim" + std::to_string(round) + "." + std::to_string(i)));
    });
    int won = 0, winner = -1;
    for (int i = 0; i < kRacers; ++i) {
      if (codes[i] == kWon) {
        ++won;
        winner = i;
      } else {
        EXPECT_EQ(codes[i], kMissing) << "round " << round << " child " << i;
      }
    }
    ASSERT_EQ(won, 1) << "round " << round;
    EXPECT_FALSE(yxtest::Exists(source));
    for (int i = 0; i < kRacers; ++i) {
      const std::string claim = dir_ / ("claim" + std::to_string(round) + "." + std::to_string(i));
      EXPECT_EQ(yxtest::Exists(claim), i == winner) << "round " << round << " claim " << i;
    }
    EXPECT_EQ(ReadText(dir_ / ("claim" + std::to_string(round) + "." + std::to_string(winner))),
              "payload " + std::to_string(round));
  }
}

// Many processes rename one file to the same name: one moves it, nothing
// is lost.
TEST_P(NoReplaceRename, RacersForOneFileToOneName) {
  constexpr int kRacers = 12;
  for (int round = 0; round < 15; ++round) {
    const std::string source = dir_ / ("src" + std::to_string(round));
    const std::string target = dir_ / ("target" + std::to_string(round));
    WriteText(source, "payload " + std::to_string(round));
    auto codes = plattest::RaceChildren(kRacers, [&](int) { return Claim(source, target); });
    int won = 0;
    for (int c : codes) {
      if (c == kWon)
        ++won;
      else
        EXPECT_TRUE(c == kExists || c == kMissing) << "round " << round << " code " << c;
    }
    ASSERT_EQ(won, 1) << "round " << round;
    EXPECT_FALSE(yxtest::Exists(source));
    EXPECT_EQ(ReadText(target), "payload " + std::to_string(round));
  }
}

// Several sources race for one name: one gets it, the others keep their
// files, and the name holds the winner's content.
TEST_P(NoReplaceRename, SeveralSourcesToOneName) {
  constexpr int kRacers = 12;
  for (int round = 0; round < 15; ++round) {
    const std::string target = dir_ / ("target" + std::to_string(round));
    auto source = [&](int i) { return dir_ / ("s" + std::to_string(round) + "_" + std::to_string(i)); };
    for (int i = 0; i < kRacers; ++i) WriteText(source(i), "from " + std::to_string(i));
    auto codes = plattest::RaceChildren(kRacers, [&](int i) { return Claim(source(i), target); });
    int won = 0, winner = -1;
    for (int i = 0; i < kRacers; ++i) {
      if (codes[i] == kWon) {
        ++won;
        winner = i;
      } else {
        EXPECT_EQ(codes[i], kExists) << "round " << round << " child " << i;
        EXPECT_EQ(ReadText(source(i)), "from " + std::to_string(i)) << "a loser's file was lost";
      }
    }
    ASSERT_EQ(won, 1) << "round " << round;
    EXPECT_FALSE(yxtest::Exists(source(winner)));
    EXPECT_EQ(ReadText(target), "from " + std::to_string(winner));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, NoReplaceRename,
                         testing::Values(RenameMode{"Kernel", 0}, RenameMode{"RefusedEINVAL", EINVAL},
                                         RenameMode{"RefusedENOSYS", ENOSYS},
                                         RenameMode{"RefusedEOPNOTSUPP", EOPNOTSUPP}),
                         [](const testing::TestParamInfo<RenameMode> &p) {
                           return std::string(p.param.name);
                         });

// When the fallback cannot take the source name away, the new name is
// taken back: a failure leaves the file where it was, under one name.
TEST(Files, LinkFallbackUndoesWhenTheSourceStays) {
  plattest::SyscallOverride over;
  g_refusal = EINVAL;
  over.table().renameat2 = RefusingRenameat2;
  static std::string protectedName;
  over.table().unlink = [](const char *path) -> int {
    if (protectedName == path) {
      errno = EACCES;
      return -1;
    }
    return ::unlink(path);
  };
  TempDir dir;
  protectedName = dir / "src";
  WriteText(dir / "src", "data");
  EXPECT_EQ(plat::RenameNoReplace((dir / "src").c_str(), (dir / "dst").c_str()), -1);
  EXPECT_EQ(plat::LastError(), EACCES);
  EXPECT_EQ(ReadText(dir / "src"), "data");
  EXPECT_FALSE(yxtest::Exists(dir / "dst"));

  // Other errors of renameat2 are reported as they are, without fallback.
  g_refusal = EACCES;
  g_linkCalls = 0;
  over.table().link = CountingLink;
  EXPECT_EQ(plat::RenameNoReplace((dir / "src").c_str(), (dir / "dst").c_str()), -1);
  EXPECT_EQ(plat::LastError(), EACCES);
  EXPECT_EQ(g_linkCalls, 0);
}

TEST(Paths, SeparatorAndProcessId) {
  EXPECT_EQ(plat::kPathSep, '/');
  EXPECT_TRUE(plat::IsPathSep('/'));
  EXPECT_FALSE(plat::IsPathSep('\\'));
  EXPECT_EQ(plat::ProcessId(), uint32_t(getpid()));
}
