// What only the Linux backend's files do: descriptors that never wait on a
// pipe or follow a link, interrupted calls, the ways of the no-replace
// rename (raced by processes, through the link fallback), access. What
// every backend promises is tests/contract.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <set>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "../contract/moves.h"
#include "files/moves.h"
#include "files/msgfile.h"
#include "platform/platform.h"
#include "support.h"
#include "test_util.h"
#include "yxcomm_host.h"

namespace plat = yx::plat;
using yxtest::ReadText;
using yxtest::TempDir;
using yxtest::WriteText;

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
    plat::SetLastError(0);
    EXPECT_EQ(plat::OpenCreate(path.c_str()), plat::kNoFile) << name;
    EXPECT_NE(plat::LastSystemError(), 0u) << name;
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

// As the directory probe creates its file and reports a failure.
TEST(Files, OpenCreateReadsWritesAndReportsTheSystemError) {
  TempDir dir;
  plat::SetLastError(0);
  EXPECT_EQ(plat::OpenCreate((dir / "no/dir/probe").c_str()), plat::kNoFile);
  EXPECT_EQ(plat::LastSystemError(), uint32_t(ENOENT));

  const std::string path = dir / "probe";
  WriteText(path, "old content");
  plat::File f = plat::OpenCreate(path.c_str());
  ASSERT_NE(f, plat::kNoFile);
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

// Where the systems differ, Linux names the cause as the call's errno, and
// the system's own code is that same number.
TEST(Files, CausesAreTheCallsErrnoAndTheSystemsOwnCode) {
  TempDir dir;
  WriteText(dir / "file", "x");
  plat::File reading = plat::OpenRead((dir / "file").c_str(), plat::Share::DenyNone);
  ASSERT_NE(reading, plat::kNoFile);
  const struct {
    const char *call;
    std::function<bool()> fails;
    int cause;
  } cases[] = {
      {"OpenRead of a directory",
       [&] { return plat::OpenRead(dir.path().c_str(), plat::Share::DenyNone) < 0; }, EISDIR},
      {"Write to a file open for reading", [&] { return plat::Write(reading, "x", 1) < 0; },
       EBADF},
      {"OpenCreate", [&] { return plat::OpenCreate((dir / "no/such").c_str()) == plat::kNoFile; },
       ENOENT},
      {"Close", [&] { return plat::Close(plat::kNoFile) < 0; }, EBADF},
  };
  for (const auto &c : cases) {
    plat::SetLastError(0);
    EXPECT_TRUE(c.fails()) << c.call << " succeeded";
    EXPECT_EQ(plat::LastError(), c.cause) << c.call;
    EXPECT_EQ(plat::LastSystemError(), uint32_t(c.cause)) << c.call;
  }
  plat::Close(reading);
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

// How the rename is made: the kernel's flag, or, when the file system
// refuses the flag with that error, the reserved name for moves and claims
// and the link for publishing, or the reserved name for publishing too
// where links are refused.
struct RenameMode {
  const char *name;
  int refusal;      // 0: renameat2 works
  int linkRefusal;  // 0: link works
  plat::MoveWay moveWay, publishWay;
};

void PrintTo(const RenameMode &m, std::ostream *os) { *os << m.name; }

int g_refusal = 0;
int g_linkRefusal = 0;
int g_linkCalls = 0;

int RefusingRenameat2(int, const char *, int, const char *, unsigned int) {
  errno = g_refusal;
  return -1;
}

int CountingLink(const char *from, const char *to) {
  ++g_linkCalls;
  if (g_linkRefusal != 0) {
    errno = g_linkRefusal;
    return -1;
  }
  return ::link(from, to);
}

class NoReplaceRename : public testing::TestWithParam<RenameMode> {
 protected:
  void SetUp() override {
    g_linkCalls = 0;
    g_refusal = GetParam().refusal;
    g_linkRefusal = GetParam().linkRefusal;
    if (g_refusal != 0) over_.table().renameat2 = RefusingRenameat2;
    over_.table().link = CountingLink;
  }
  // A move whose source others may share never links.
  void ExpectPath() const { EXPECT_EQ(g_linkCalls, 0); }
  plattest::SyscallOverride over_;
  TempDir dir_;
};

// Exit codes of a racing child.
enum { kWon = 0, kExists = 1, kMissing = 2, kOther = 3, kWrongPath = 4 };

// Runs in a child: also says when the claim linked, which no claim may.
int Claim(const std::string &from, const std::string &to) {
  g_linkCalls = 0;
  int code = kOther;
  if (plat::RenameNoReplace(from.c_str(), to.c_str()) == 0)
    code = kWon;
  else if (plat::LastError() == EEXIST)
    code = kExists;
  else if (plat::LastError() == ENOENT)
    code = kMissing;
  if (g_linkCalls > 0) return kWrongPath;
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
  EXPECT_EQ(plat::LastError(), EEXIST);
  EXPECT_EQ(ReadText(a), "second") << "the source must stay";
  EXPECT_EQ(ReadText(b), "first") << "the target must not be replaced";

  EXPECT_EQ(plat::RenameNoReplace((dir_ / "gone").c_str(), (dir_ / "x").c_str()), -1);
  EXPECT_EQ(plat::LastError(), ENOENT);
  EXPECT_FALSE(yxtest::Exists(dir_ / "x"));
  ExpectPath();
  EXPECT_EQ(plat::DirectoryMoveWay(dir_.path().c_str(), false), GetParam().moveWay);
}

// Publishing an own file: the same guarantees, by the way the mode gives.
TEST_P(NoReplaceRename, PublishesAndNeverReplaces) {
  yxtest::ExpectThePublishPromises(dir_);
  EXPECT_EQ(plat::DirectoryMoveWay(dir_.path().c_str(), true), GetParam().publishWay);
  EXPECT_EQ(g_linkCalls > 0, GetParam().refusal != 0) << "links are tried where the flag is refused";
}

TEST_P(NoReplaceRename, TheClaimNeverReplacesAndLeavesReservationsToTheReader) {
  yxtest::ExpectTheClaimsPromises(dir_);
}

namespace {

// What the delivery does with its claims: an empty one is a reservation
// once a later claim of the same answer came or nobody waits for it, and
// goes; a whole one is delivered, and leaves the list.
void DropReservations(std::vector<std::string> *claims, bool ownerGone) {
  for (size_t i = 0; i < claims->size();) {
    const char *claim = (*claims)[i].c_str();
    bool empty = false;
    const bool reservation = yx::IsReservation(claim, i + 1 < claims->size(), ownerGone, &empty);
    if (reservation) plat::RemoveFile(claim);
    if (reservation || !empty)
      claims->erase(claims->begin() + static_cast<long>(i));
    else
      ++i;
  }
}

// One publisher writes parts under one name, each once the previous one is
// gone, while claimers race for them as the scan and the delivery do: every
// part is claimed exactly once, whole; none is replaced, none delivered
// empty. `setUp(i)` runs first in each process (0 is the publisher).
void PublishWhileClaiming(const TempDir &dir, const std::function<void(int)> &setUp) {
  constexpr int kClaimers = 6, kParts = 60;
  const std::string part = dir / "00000001.rsp", done = dir / "done";
  auto codes = plattest::RaceChildren(kClaimers + 1, [&](int i) {
    setUp(i);
    if (i == 0) {
      for (int k = 0; k < kParts; ++k) {
        const std::string own = dir / ("own" + std::to_string(k) + ".tmp");
        WriteText(own, "part " + std::to_string(k));
        while (plat::Access(part.c_str(), 0) == 0) usleep(50);
        if (plat::PublishNoReplace(own.c_str(), part.c_str()) != 0) return 10;
      }
      WriteText(done, "");
      return 0;
    }
    std::vector<std::string> held;
    for (int n = 0;;) {
      const std::string claim = dir / ("c" + std::to_string(i) + "_" + std::to_string(n) + ".rs!");
      if (yx::ClaimToReadLater(part.c_str(), claim.c_str()) == 0) {
        ++n;
        held.push_back(claim);
        DropReservations(&held, false);
      } else if (plat::LastError() != ENOENT && plat::LastError() != EEXIST) {
        return 11;
      } else if (yxtest::Exists(done) && !yxtest::Exists(part)) {
        DropReservations(&held, true);
        return 0;
      }
    }
  });
  for (int i = 0; i <= kClaimers; ++i) EXPECT_EQ(codes[i], 0) << "process " << i;
  std::multiset<std::string> claimed;
  for (const std::string &name : yxtest::ListDir(dir.path()))
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".rs!") == 0)
      claimed.insert(ReadText(dir / name));
  std::multiset<std::string> expected;
  for (int k = 0; k < kParts; ++k) expected.insert("part " + std::to_string(k));
  EXPECT_EQ(claimed, expected);
}

}  // namespace

TEST_P(NoReplaceRename, PublisherAndClaimersLoseAndDuplicateNothing) {
  PublishWhileClaiming(dir_, [](int) {});
}

// As an SMB share is used: the publisher through a mount that offers
// neither the flag nor links (its reservations are taken by the claimers,
// which rename with the kernel's flag on the server's side and let the
// empty placeholder go), and, in the second round, each reservation's
// create reporting ENOENT as the SMB server does when its new file went at
// once.
TEST(NoReplaceRenameMixed, ReservingPublisherAndFlagClaimersLoseNothing) {
  for (bool createSaysGone : {false, true}) {
    SCOPED_TRACE(createSaysGone);
    TempDir dir;
    static bool s_createSaysGone;
    s_createSaysGone = createSaysGone;
    PublishWhileClaiming(dir, [](int i) {
      if (i != 0) return;
      g_refusal = EINVAL;
      g_linkRefusal = EPERM;
      auto &table = yx::plat::unix_sys::Sys();
      table.renameat2 = RefusingRenameat2;
      table.link = CountingLink;
      table.open = [](const char *path, int flags, mode_t mode) -> int {
        int fd = ::open(path, flags, mode);
        if (fd >= 0 && s_createSaysGone && (flags & O_EXCL) && std::strstr(path, ".rsp")) {
          ::close(fd);
          errno = ENOENT;
          return -1;
        }
        return fd;
      };
    });
  }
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
                         testing::Values(
                             RenameMode{"Kernel", 0, 0, plat::MoveWay::Rename, plat::MoveWay::Rename},
                             RenameMode{"RefusedEINVAL", EINVAL, 0, plat::MoveWay::Reserve,
                                        plat::MoveWay::Link},
                             RenameMode{"RefusedENOSYS", ENOSYS, 0, plat::MoveWay::Reserve,
                                        plat::MoveWay::Link},
                             RenameMode{"RefusedEOPNOTSUPP", EOPNOTSUPP, 0, plat::MoveWay::Reserve,
                                        plat::MoveWay::Link},
                             RenameMode{"NoLinksEPERM", EINVAL, EPERM, plat::MoveWay::Reserve,
                                        plat::MoveWay::Reserve},
                             RenameMode{"NoLinksEIO", EINVAL, EIO, plat::MoveWay::Reserve,
                                        plat::MoveWay::Reserve}),
                         [](const testing::TestParamInfo<RenameMode> &p) {
                           return std::string(p.param.name);
                         });

// When the link fallback of a publish cannot take the own file's name
// away, the new name is taken back: a failure leaves the file where it was,
// under one name.
TEST(Files, LinkFallbackUndoesWhenTheSourceStays) {
  plattest::SyscallOverride over;
  g_refusal = EINVAL;
  g_linkRefusal = 0;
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
  EXPECT_EQ(plat::PublishNoReplace((dir / "src").c_str(), (dir / "dst").c_str()), -1);
  EXPECT_EQ(plat::LastError(), EACCES);
  EXPECT_EQ(ReadText(dir / "src"), "data");
  EXPECT_FALSE(yxtest::Exists(dir / "dst"));

  // Other errors of renameat2 are reported as they are, without fallback
  // (in a directory whose way is not known yet).
  TempDir fresh;
  WriteText(fresh / "src", "data");
  g_refusal = EACCES;
  g_linkCalls = 0;
  over.table().link = CountingLink;
  EXPECT_EQ(plat::PublishNoReplace((fresh / "src").c_str(), (fresh / "dst").c_str()), -1);
  EXPECT_EQ(plat::LastError(), EACCES);
  EXPECT_EQ(g_linkCalls, 0);
}

// A directory's way is learnt once and learnt again when the file system
// changes under it: a refused flag moves to links, refused links to the
// reserved name, and an error that says the mount changed asks the
// strongest way again.
TEST(Files, TheWayOfADirectoryFollowsItsFileSystem) {
  plattest::SyscallOverride over;
  TempDir dir;
  const char *path = dir.path().c_str();
  static int renameCalls;
  renameCalls = 0;
  over.table().renameat2 = [](int a, const char *f, int b, const char *t, unsigned fl) -> int {
    ++renameCalls;
    if (g_refusal != 0) {
      errno = g_refusal;
      return -1;
    }
    return ::renameat2(a, f, b, t, fl);
  };
  over.table().link = CountingLink;
  auto move = [&](const std::string &text, bool publish) {
    WriteText(dir / "a", text);
    EXPECT_EQ((publish ? plat::PublishNoReplace : plat::RenameNoReplace)((dir / "a").c_str(),
                                                                       (dir / "b").c_str()),
              0)
        << text;
    EXPECT_EQ(ReadText(dir / "b"), text);
    ::unlink((dir / "b").c_str());
  };
  g_refusal = g_linkRefusal = g_linkCalls = 0;
  EXPECT_EQ(plat::DirectoryMoveWay(path, false), plat::MoveWay::Unknown);
  move("1", false);
  EXPECT_EQ(plat::DirectoryMoveWay(path, false), plat::MoveWay::Rename);
  EXPECT_EQ(plat::DirectoryMoveWay(path, true), plat::MoveWay::Rename);
  g_refusal = EINVAL;  // remounted without the flag
  move("2", false);
  EXPECT_EQ(plat::DirectoryMoveWay(path, false), plat::MoveWay::Reserve);
  EXPECT_EQ(plat::DirectoryMoveWay(path, true), plat::MoveWay::Unknown);
  move("3", true);
  EXPECT_EQ(plat::DirectoryMoveWay(path, true), plat::MoveWay::Link);
  renameCalls = 0;
  move("4", false);
  move("5", true);
  EXPECT_EQ(renameCalls, 0) << "a refused flag is not asked for again";
  g_linkRefusal = EPERM;  // and without links
  move("6", true);
  EXPECT_EQ(plat::DirectoryMoveWay(path, true), plat::MoveWay::Reserve);
  g_linkCalls = 0;
  move("7", true);
  EXPECT_EQ(g_linkCalls, 0) << "refused links are not asked for again";
  // The reserved name's create says the mount went stale; the real file
  // system is back with everything.
  static bool stale;
  stale = true;
  over.table().open = [](const char *p, int flags, mode_t mode) -> int {
    if (stale && (flags & O_EXCL)) {
      stale = false;
      errno = ESTALE;
      return -1;
    }
    return ::open(p, flags, mode);
  };
  g_refusal = g_linkRefusal = 0;
  move("8", true);
  EXPECT_FALSE(stale) << "the reserved way was not tried";
  EXPECT_EQ(plat::DirectoryMoveWay(path, true), plat::MoveWay::Rename);
  EXPECT_EQ(plat::DirectoryMoveWay(path, false), plat::MoveWay::Rename);
  EXPECT_EQ(yxtest::ListDir(path), std::vector<std::string>{});
}

TEST(Paths, SeparatorAndProcessId) {
  EXPECT_EQ(plat::kPathSep, '/');
  EXPECT_TRUE(plat::IsPathSep('/'));
  EXPECT_FALSE(plat::IsPathSep('\\'));
  EXPECT_EQ(plat::ProcessId(), uint32_t(getpid()));
}

// Whether a name is there now: a lookup on this machine's file systems; on
// a network client's mount, whose lookups a cache may answer, a listing.
// What a directory's file system is, is asked of statfs once: the server
// polls this while an answer waits.
TEST(Files, NameListedNowAsksAListingWhereLookupsMayBeStale) {
  static int statfsCalls;
  statfsCalls = 0;
  plattest::SyscallOverride over;
  over.table().statfs = [](const char *p, struct statfs *fs) {
    ++statfsCalls;
    return ::statfs(p, fs);
  };
  TempDir dir;
  WriteText(dir / "part", "x");
  const std::string part = dir / "part", gone = dir / "gone";
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(YxHostNameListed(part.c_str()), 1);
    EXPECT_EQ(YxHostNameListed(gone.c_str()), 0);
  }
  EXPECT_EQ(statfsCalls, 1) << "the file system was asked at every call";
  EXPECT_EQ(YxHostNameListed((dir / "nodir/part").c_str()), 0);

  // A FUSE client's mount whose lookups still find a file another client
  // removed: the listing is believed.
  TempDir fuse;
  WriteText(fuse / "part", "x");
  const std::string fusePart = fuse / "part", fuseGone = fuse / "gone";
  statfsCalls = 0;
  over.table().statfs = [](const char *p, struct statfs *fs) {
    ++statfsCalls;
    const int r = ::statfs(p, fs);
    if (r == 0) fs->f_type = 0x65735546;
    return r;
  };
  over.table().lstat = [](const char *p, struct stat *st) {
    const int r = ::lstat(p, st);
    if (r != 0 && std::strstr(p, "gone") != nullptr) return ::lstat(".", st);
    return r;
  };
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(YxHostNameListed(fuseGone.c_str()), 0);
    EXPECT_EQ(YxHostNameListed(fusePart.c_str()), 1);
  }
  EXPECT_EQ(statfsCalls, 1) << "the file system was asked at every call";
  EXPECT_EQ(YxHostNameListed((fuse / "p").c_str()), 0) << "whole names only";
  // A directory that cannot be listed tells nothing.
  over.table().opendir = [](const char *) -> DIR * {
    errno = EACCES;
    return nullptr;
  };
  EXPECT_EQ(YxHostNameListed(fusePart.c_str()), -1);
  EXPECT_EQ(plat::LastError(), EACCES);
  over.Reset(&yx::plat::unix_sys::Syscalls::opendir);
  EXPECT_EQ(YxHostNameListed(fusePart.c_str()), 1);
}

// A network client that fails every call with EIO for a few seconds while
// it reconnects (smbnetfs when its connection to the server breaks): the
// publish fails, and so does the removal of its temporary file. The file
// goes at the next chance once the mount answers again: the next write, or
// the scan timer's call; a kept name whose file went by other means is
// forgotten.
namespace {
bool g_outage = false;
int Outage() {
  errno = EIO;
  return -1;
}
}  // namespace

TEST(Files, AnOwnFileWhoseRemovalFailedGoesOnceTheDirectoryAnswersAgain) {
  struct Case {
    const char *name;
    void (*nextChance)(const std::string &dir);
    std::vector<std::string> after;
  } cases[] = {
      {"the next write",
       [](const std::string &dir) {
         yx::MessageWriter w;
         ASSERT_EQ(w.Begin(dir.c_str()), yx::MessageWriter::Start::Ok);
         w.Append("next", 4);
         ASSERT_TRUE(w.Publish((dir + "/00000002.rsp").c_str(), yx::MessageWriter::Mode::NoReplace));
       },
       {"00000002.rsp"}},
      {"the scan", [](const std::string &) { plat::RemoveOwnFilesLeft(); }, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string part = dir / "00000001.rsp";
    plattest::SyscallOverride over;
    auto &t = over.table();
    t.renameat2 = [](int fd, const char *a, int td, const char *b, unsigned f) {
      return g_outage ? Outage() : plat::unix_sys::RealSyscalls().renameat2(fd, a, td, b, f);
    };
    t.rename = [](const char *a, const char *b) { return g_outage ? Outage() : ::rename(a, b); };
    t.link = [](const char *a, const char *b) { return g_outage ? Outage() : ::link(a, b); };
    t.unlink = [](const char *p) { return g_outage ? Outage() : ::unlink(p); };
    t.lstat = [](const char *p, struct stat *st) { return g_outage ? Outage() : ::lstat(p, st); };
    t.open = [](const char *p, int flags, mode_t mode) {
      return g_outage ? Outage() : ::open(p, flags, mode);
    };
    {
      yx::MessageWriter w;
      ASSERT_EQ(w.Begin(dir.path().c_str()), yx::MessageWriter::Start::Ok);
      w.Append("part", 4);
      g_outage = true;
      EXPECT_FALSE(w.Publish(part.c_str(), yx::MessageWriter::Mode::NoReplace));
      // Tried again while every call still fails: kept again.
      plat::RemoveOwnFilesLeft();
      g_outage = false;
    }
    ASSERT_EQ(yxtest::ListDir(dir.path()).size(), 1u) << "the temporary file, still there";
    c.nextChance(dir.path());
    EXPECT_EQ(yxtest::ListDir(dir.path()), c.after);
  }
  TempDir dir;
  const std::string own = dir / "abcd.~";
  WriteText(own, "x");
  {
    plattest::SyscallOverride over;
    over.table().unlink = [](const char *) { return Outage(); };
    EXPECT_EQ(plat::RemoveOwnFile(own.c_str()), -1);
    EXPECT_EQ(plat::LastError(), EIO);
  }
  ASSERT_EQ(::unlink(own.c_str()), 0);
  plat::RemoveOwnFilesLeft();
  WriteText(own, "a file of that name made after the kept name was tried again");
  plat::RemoveOwnFilesLeft();
  EXPECT_TRUE(yxtest::Exists(own)) << "a kept name is tried once more, then forgotten";
}
