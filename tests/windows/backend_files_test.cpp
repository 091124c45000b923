// What only the Win32 backend's files do (devices, sharing, the system's
// codes), in real directories; the claim by rename raced between real
// Windows processes. What every backend promises is tests/contract.
#include "platform/win/win.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "files/moves.h"
#include "files/msgfile.h"
#include "support.h"

namespace plat = yx::plat;

namespace {

// Only a file on a disk is opened: a device name inside a directory (the
// name rule keeps peers' names from ever getting here) and a directory are
// refused by every open.
TEST(WinFiles, OpensTakeOnlyFilesOnADisk) {
  yxtest::TempDir dir;
  ASSERT_TRUE(::CreateDirectoryA((dir / "sub").c_str(), nullptr));
  // Win32 maps a reserved device name to the device in whatever directory it is given, and
  // traditionally with an extension too, so nul.txt stands for the null device just as NUL does.
  // The third name is the directory made above.
  for (const char *name : {"NUL", "nul.txt", "sub"}) {
    const std::string path = dir / name;
    EXPECT_EQ(plat::OpenRead(path.c_str(), plat::Share::DenyNone), plat::kNoFile) << name;
    EXPECT_EQ(plat::OpenRead(path.c_str(), plat::Share::DenyWrite), plat::kNoFile) << name;
    EXPECT_EQ(plat::Create(path.c_str()), plat::kNoFile) << name;
  }
}

// A file under the writer's next temporary name (another workstation's
// writer, or one that crashed) makes it take another name at once.
TEST(WinFiles, TheWriterPassesOverATakenTemporaryName) {
  yxtest::TempDir dir;
  // kTempNameSize counts the terminating zero, so the array holds a whole name and can be used as
  // a C string.
  char next[yx::kTempNameSize];
  yx::NextTempName(next);
  yxtest::WriteText(dir / next, "taken");
  // Tried directly first, to show that the file really blocks the name and that the failure reads
  // as EEXIST.
  EXPECT_EQ(plat::CreateNew((dir / next).c_str()), plat::kNoFile);
  EXPECT_EQ(plat::LastError(), EEXIST);

  yx::NextTempName(next);
  yxtest::WriteText(dir / next, "taken");
  yx::MessageWriter w;
  ASSERT_EQ(w.Begin(dir.path().c_str()), yx::MessageWriter::Start::Ok);
  w.Append("whole", 5);
  ASSERT_TRUE(w.Publish((dir / "00000001.rsp").c_str(), yx::MessageWriter::Mode::NoReplace));
  EXPECT_EQ(yxtest::ReadText(dir / "00000001.rsp"), "whole");
  EXPECT_EQ(yxtest::ReadText(dir / next), "taken");
  // Two files are the taken one and the published one. The count also holds both NextTempName
  // calls to the same answer, as a different second name would have left a third file, and it
  // shows that the writer's own temporary file is gone.
  EXPECT_EQ(yxtest::ListDir(dir.path()).size(), 2u);
}

TEST(WinFiles, DenyWriteKeepsWritersOutDenyNoneDoesNot) {
  yxtest::TempDir dir;
  const std::string path = dir / "shared";
  yxtest::WriteText(path, "x");
  // The probe itself shares reading and writing, so it does not clash with the reader already
  // there; a refusal can only come from the share mode of the handle under test.
  auto writerGetsIn = [&] {
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(h);
    return true;
  };
  plat::File f = plat::OpenRead(path.c_str(), plat::Share::DenyWrite);
  ASSERT_NE(f, plat::kNoFile);
  EXPECT_FALSE(writerGetsIn());
  plat::File second = plat::OpenRead(path.c_str(), plat::Share::DenyWrite);
  EXPECT_NE(second, plat::kNoFile) << "readers still get in";
  plat::Close(second);
  // Both DenyWrite handles must be closed before the second half: one left open would keep the
  // writer out whatever DenyNone does.
  plat::Close(f);

  f = plat::OpenRead(path.c_str(), plat::Share::DenyNone);
  ASSERT_NE(f, plat::kNoFile);
  EXPECT_TRUE(writerGetsIn());
  plat::Close(f);
}

// As the directory probe creates its file and reports a failure.
TEST(WinFiles, OpenCreateGivesTheSystemErrorAndTakesPathsBeyond128) {
  yxtest::TempDir dir;
  // The parent directory is what is missing here, so the open fails even though it would create
  // the file itself.
  EXPECT_EQ(plat::OpenCreate((dir / "missing\\x.tst").c_str()), plat::kNoFile);
  EXPECT_EQ(plat::LastSystemError(), plat::ErrorNotFound());

  std::string deep = dir.path();
  // CreateDirectoryA makes one level at a time, so the path grows a component per round. It stops
  // at 180 characters or a little more; the file name and its backslash add 13, giving at least
  // 193, past 128 but still below the usual 260 limit of Win32 paths.
  while (deep.size() < 180) {
    deep += "\\dddddddddddddddddddd";
    ASSERT_TRUE(::CreateDirectoryA(deep.c_str(), nullptr));
  }
  const std::string path = deep + "\\0000abcd.tst";
  // Five bytes of old content make the emptying visible: had they survived, writing "ab" would
  // leave "abale", and the read of four below would return 4 instead of 2.
  yxtest::WriteText(path, "stale");
  plat::File f = plat::OpenCreate(path.c_str());
  ASSERT_NE(f, plat::kNoFile) << "path of " << path.size() << " characters, error "
                              << plat::LastSystemError();
  EXPECT_EQ(plat::Write(f, "ab", 2), 2);
  // The write left the position at 2, the end of the file; without going back the read would
  // return 0.
  EXPECT_EQ(plat::Seek(f, 0, 0), 0);
  char buf[4] = {};
  EXPECT_EQ(plat::Read(f, buf, sizeof buf), 2) << "open for reading and writing, emptied first";
  plat::Close(f);
}

// A mailbox held open without sharing stays where it is (the retries
// spent) and is taken in once it is let go; every move here renames.
TEST(WinFiles, IntakeOfAMailboxHeldOpenWaitsForItsRelease) {
  yxtest::TempDir dir;
  const std::string box = dir / "ME", taken = dir / "00000001.rq!";
  yxtest::WriteText(box, "request");
  // Sharing only reading leaves out FILE_SHARE_DELETE, and a rename needs delete access, so it
  // meets a sharing violation for as long as this handle is open.
  HANDLE h = ::CreateFileA(box.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(yx::TakeInNoReplace(box.c_str(), taken.c_str()), -1);
  ::CloseHandle(h);
  // The same call with the same paths now succeeds, so the open handle was the only obstacle and
  // the failed try left the mailbox in place.
  EXPECT_EQ(yx::TakeInNoReplace(box.c_str(), taken.c_str()), 0);
  EXPECT_EQ(yxtest::ReadText(taken), "request");
  EXPECT_EQ(plat::DirectoryMoveWay(dir.path().c_str(), false), plat::MoveWay::Rename);
}

TEST(WinFiles, FileHeldOpenWithoutSharingFailsToGoAfterTheRetries) {
  yxtest::TempDir dir;
  const std::string path = dir / "held";
  yxtest::WriteText(path, "x");
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(plat::RemoveFile(path.c_str()), -1);
  EXPECT_EQ(plat::LastError(), EACCES);
  // The single try reports the same cause, checked here by the system's code instead of the errno
  // value.
  EXPECT_EQ(plat::RemoveFileOnce(path.c_str()), -1);
  EXPECT_EQ(plat::LastSystemError(), uint32_t(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(plat::RenameNoReplace(path.c_str(), (dir / "moved").c_str()), -1);
  EXPECT_EQ(plat::LastError(), EACCES);
  EXPECT_EQ(plat::LastSystemError(), uint32_t(ERROR_SHARING_VIOLATION))
      << "the look for the moved file afterwards replaced the system's code";
  EXPECT_TRUE(yxtest::Exists(path));
  ::CloseHandle(h);
  EXPECT_EQ(plat::RemoveFile(path.c_str()), 0);
}

// The error keeper puts back both numbers of the failure it kept: the
// errno value and the system's own code, which here differ.
TEST(WinFiles, TheErrorKeeperPutsBackTheSystemCodeToo) {
  yxtest::TempDir dir;
  ASSERT_EQ(plat::RemoveFile((dir / "absent").c_str()), -1);
  ASSERT_EQ(plat::LastError(), ENOENT);
  // Copied now because the failing read below replaces the stored code.
  const uint32_t notFound = plat::LastSystemError();
  {
    plat::ErrorKeeper keeper;
    EXPECT_EQ(plat::Read(plat::kNoFile, nullptr, 0), -1);
    // Proves that the failure inside the scope did overwrite the kept code; otherwise the checks
    // after the scope would pass even if the keeper did nothing.
    EXPECT_EQ(plat::LastSystemError(), uint32_t(ERROR_INVALID_HANDLE));
  }
  EXPECT_EQ(plat::LastError(), ENOENT);
  EXPECT_EQ(plat::LastSystemError(), notFound);
  EXPECT_EQ(notFound, uint32_t(ERROR_FILE_NOT_FOUND));
}

TEST(WinFiles, SharingRetryPolicyRetriesSharingViolationsOnlyAndBriefly) {
  int calls = 0;
  // The action returns true when done and otherwise leaves its error code for the retry to judge.
  // Calls 1 and 2 fail and call 3 succeeds, hence the count of 3.
  auto failTwice = [&](DWORD *error) {
    *error = ERROR_SHARING_VIOLATION;
    return ++calls > 2;
  };
  EXPECT_TRUE(plat::win::WithSharingRetry(failTwice));
  EXPECT_EQ(calls, 3);

  calls = 0;
  const DWORD start = ::GetTickCount();
  // A lock violation is retried as well. This action never succeeds, so the policy has to give up
  // by itself, after 2 to 9 calls.
  EXPECT_FALSE(plat::win::WithSharingRetry([&](DWORD *error) {
    *error = ERROR_LOCK_VIOLATION;
    ++calls;
    return false;
  }));
  EXPECT_GT(calls, 1);
  EXPECT_LT(calls, 10);
  EXPECT_LT(::GetTickCount() - start, 1000u) << "a few milliseconds, not a wait";

  calls = 0;
  EXPECT_FALSE(plat::win::WithSharingRetry([&](DWORD *error) {
    *error = ERROR_ACCESS_DENIED;
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1) << "a real refusal is not retried";
}

// Mode 0 asks only whether the path exists, mode 6 whether it can be read and written. The
// read-only attribute is cleared again at the end because DeleteFile refuses a file that carries
// it.
TEST(WinFiles, AccessModesZeroAndSix) {
  yxtest::TempDir dir;
  const std::string rw = dir / "rw", ro = dir / "ro";
  yxtest::WriteText(rw, "x");
  yxtest::WriteText(ro, "x");
  ASSERT_TRUE(::SetFileAttributesA(ro.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(plat::Access(rw.c_str(), 0), 0);
  EXPECT_EQ(plat::Access(rw.c_str(), 6), 0);
  EXPECT_EQ(plat::Access(ro.c_str(), 0), 0);
  EXPECT_EQ(plat::Access(ro.c_str(), 6), -1);
  EXPECT_EQ(plat::Access((dir / "missing").c_str(), 0), -1);
  EXPECT_EQ(plat::Access(dir.path().c_str(), 0), 0);
  ::SetFileAttributesA(ro.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_FALSE(plat::IsSymbolicLink(rw.c_str()));
  EXPECT_FALSE(plat::IsSymbolicLink((dir / "missing").c_str()));
}

// ------------------------------------------------------------ the claim race

int RaceOf(const std::vector<std::string> &sources, const std::vector<std::string> &targets,
           const std::string &go, std::vector<int> *codes) {
  // Starts one claimer per source, handing it the target of the same index, so both lists must be
  // equally long. Exit codes are appended in starting order: codes[i] belongs to sources[i]. The
  // result is the number of children that ended with 0.
  std::vector<yxtest::Child> children;
  for (size_t i = 0; i < sources.size(); ++i)
    children.push_back(yxtest::Child::Start(YXWIN_CLAIMER, {sources[i], targets[i], go}));
  // Written only after the last child was started, so that its appearance can serve as one start
  // signal for them all.
  yxtest::WriteText(go, "go");
  int winners = 0;
  for (yxtest::Child &c : children) {
    // The deadline counts per child. One that overruns it is killed and yields -1, which is no
    // winner and fails the code checks of both tests.
    const int code = c.Wait(60000);
    codes->push_back(code);
    if (code == 0) ++winners;
  }
  return winners;
}

TEST(WinClaimRace, ProcessesRenamingOneFileToTheirOwnNamesExactlyOneGetsIt) {
  yxtest::TempDir dir;
  const std::string rsp = dir / "00000001.rsp";
  yxtest::WriteText(rsp, "the answer");
  std::vector<std::string> sources, targets;
  for (int i = 0; i < 8; ++i) {
    sources.push_back(rsp);
    targets.push_back(dir / ("claim" + std::to_string(i) + ".@@@"));
  }
  std::vector<int> codes;
  EXPECT_EQ(RaceOf(sources, targets, dir / "go.flag", &codes), 1);
  // The targets differ, so a loser fails because its source has already been renamed away. Code 1,
  // which the next test expects for a taken name, is therefore not accepted here.
  for (int code : codes) EXPECT_TRUE(code == 0 || code == 2) << "loser's error: " << code;
  // Counted on disk, independently of the exit codes: two copies, or none, would show up even if
  // just one process reported success.
  int holding = 0;
  for (const std::string &t : targets)
    if (yxtest::Exists(t)) {
      ++holding;
      EXPECT_EQ(yxtest::ReadText(t), "the answer");
    }
  EXPECT_EQ(holding, 1);
  EXPECT_FALSE(yxtest::Exists(rsp));
}

TEST(WinClaimRace, ProcessesRenamingTheirFilesToOneNameNeverReplaceTheWinner) {
  yxtest::TempDir dir;
  const std::string target = dir / "taken";
  std::vector<std::string> sources, targets;
  // The reverse of the race above: eight separate sources and one shared target. Each text carries
  // its index, so the content of the target tells whose file it is.
  for (int i = 0; i < 8; ++i) {
    sources.push_back(dir / ("src" + std::to_string(i)));
    yxtest::WriteText(sources.back(), "from " + std::to_string(i));
    targets.push_back(target);
  }
  std::vector<int> codes;
  EXPECT_EQ(RaceOf(sources, targets, dir / "go.flag", &codes), 1);
  int winner = -1;
  for (size_t i = 0; i < codes.size(); ++i) {
    if (codes[i] == 0) {
      winner = int(i);
      EXPECT_FALSE(yxtest::Exists(sources[i]));
    } else {
      EXPECT_EQ(codes[i], 1) << "the loser is told the name is taken";
      EXPECT_EQ(yxtest::ReadText(sources[i]), "from " + std::to_string(i)) << "nothing lost";
    }
  }
  // The winner count above is an EXPECT and does not stop the test; without a winner the index is
  // still -1 and the comparison below would mean nothing.
  ASSERT_GE(winner, 0);
  // If process 3 won, the target must read "from 3". Another text would mean that a later rename
  // had replaced the winner's file.
  EXPECT_EQ(yxtest::ReadText(target), "from " + std::to_string(winner));
}

}  // namespace
