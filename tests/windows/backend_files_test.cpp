// The Win32 backend's files, renames, removals and listing, in real
// directories; the claim by rename raced between real Windows processes.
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

TEST(WinFiles, WindowsResultsForCreateWriteSeekReadClose) {
  yxtest::TempDir dir;
  const std::string path = dir / "a.bin";
  plat::File f = plat::Create(path.c_str());
  ASSERT_NE(f, plat::kNoFile);
  EXPECT_EQ(plat::Write(f, "hello", 5), 5);
  EXPECT_EQ(plat::Seek(f, 0, 2), 5);
  EXPECT_EQ(plat::Seek(f, 0, 7), -1) << "no such origin";
  EXPECT_EQ(plat::Close(f), 0);

  f = plat::OpenRead(path.c_str(), plat::Share::DenyWrite);
  ASSERT_NE(f, plat::kNoFile);
  char buf[8] = {};
  EXPECT_EQ(plat::Read(f, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "hel");
  EXPECT_EQ(plat::Read(f, buf, sizeof buf), 2);
  EXPECT_EQ(plat::Read(f, buf, sizeof buf), 0) << "0 at the end";
  EXPECT_EQ(plat::Seek(f, 1, 0), 1);
  EXPECT_EQ(plat::Seek(f, 1, 1), 2);
  EXPECT_EQ(plat::Close(f), 0);

  EXPECT_EQ(plat::OpenRead((dir / "missing").c_str(), plat::Share::DenyNone), plat::kNoFile);
  EXPECT_EQ(plat::Create((dir / "no\\such\\dir").c_str()), plat::kNoFile);
}

TEST(WinFiles, CreateEmptiesCreateNewRefusesAndAnEmptyWriteCutsNothing) {
  yxtest::TempDir dir;
  const std::string path = dir / "f";
  yxtest::WriteText(path, "old content");
  EXPECT_EQ(plat::CreateNew(path.c_str()), plat::kNoFile);
  EXPECT_EQ(yxtest::ReadText(path), "old content");

  plat::File f = plat::Create(path.c_str());
  ASSERT_NE(f, plat::kNoFile);
  EXPECT_EQ(plat::Write(f, "12345", 5), 5);
  // _lwrite of no bytes would cut the file here.
  EXPECT_EQ(plat::Seek(f, 1, 0), 1);
  EXPECT_EQ(plat::Write(f, "", 0), 0);
  EXPECT_EQ(plat::Close(f), 0);
  EXPECT_EQ(yxtest::ReadText(path), "12345");

  f = plat::CreateNew((dir / "g").c_str());
  ASSERT_NE(f, plat::kNoFile);
  EXPECT_EQ(plat::Close(f), 0);
}

// Only a file on a disk is opened: a device name inside a directory (the
// name rule keeps peers' names from ever getting here) and a directory are
// refused by every open.
TEST(WinFiles, OpensTakeOnlyFilesOnADisk) {
  yxtest::TempDir dir;
  ASSERT_TRUE(::CreateDirectoryA((dir / "sub").c_str(), nullptr));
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
  char next[yx::kTempNameSize];
  yx::NextTempName(next);
  yxtest::WriteText(dir / next, "taken");
  EXPECT_EQ(plat::CreateNew((dir / next).c_str()), plat::kNoFile);
  EXPECT_EQ(plat::LastError(), plat::ErrorExists());

  yx::NextTempName(next);
  yxtest::WriteText(dir / next, "taken");
  yx::MessageWriter w;
  ASSERT_EQ(w.Begin(dir.path().c_str()), yx::MessageWriter::Start::Ok);
  w.Append("whole", 5);
  ASSERT_TRUE(w.Publish((dir / "00000001.rsp").c_str(), yx::MessageWriter::Mode::NoReplace));
  EXPECT_EQ(yxtest::ReadText(dir / "00000001.rsp"), "whole");
  EXPECT_EQ(yxtest::ReadText(dir / next), "taken");
  EXPECT_EQ(yxtest::ListDir(dir.path()).size(), 2u);
}

TEST(WinFiles, DenyWriteKeepsWritersOutDenyNoneDoesNot) {
  yxtest::TempDir dir;
  const std::string path = dir / "shared";
  yxtest::WriteText(path, "x");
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
  plat::Close(f);

  f = plat::OpenRead(path.c_str(), plat::Share::DenyNone);
  ASSERT_NE(f, plat::kNoFile);
  EXPECT_TRUE(writerGetsIn());
  plat::Close(f);
}

TEST(WinFiles, OpenCreateGivesTheSystemErrorAndTakesPathsBeyond128) {
  yxtest::TempDir dir;
  uint32_t error = 0;
  EXPECT_EQ(plat::OpenCreate((dir / "missing\\x.tst").c_str(), &error), plat::kNoFile);
  EXPECT_EQ(error, plat::ErrorNotFound());

  std::string deep = dir.path();
  while (deep.size() < 180) {
    deep += "\\dddddddddddddddddddd";
    ASSERT_TRUE(::CreateDirectoryA(deep.c_str(), nullptr));
  }
  const std::string path = deep + "\\0000abcd.tst";
  yxtest::WriteText(path, "stale");
  plat::File f = plat::OpenCreate(path.c_str(), &error);
  ASSERT_NE(f, plat::kNoFile) << "path of " << path.size() << " characters, error " << error;
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(plat::Write(f, "ab", 2), 2);
  EXPECT_EQ(plat::Seek(f, 0, 0), 0);
  char buf[4] = {};
  EXPECT_EQ(plat::Read(f, buf, sizeof buf), 2) << "open for reading and writing, emptied first";
  plat::Close(f);
}

TEST(WinFiles, RenameNeverReplacesAndSaysWhy) {
  yxtest::TempDir dir;
  const std::string a = dir / "a", b = dir / "b", c = dir / "c";
  yxtest::WriteText(a, "A");
  yxtest::WriteText(b, "B");
  EXPECT_EQ(plat::RenameNoReplace(a.c_str(), b.c_str()), -1);
  EXPECT_EQ(plat::LastError(), plat::ErrorExists());
  EXPECT_EQ(yxtest::ReadText(a), "A");
  EXPECT_EQ(yxtest::ReadText(b), "B");

  EXPECT_EQ(plat::RenameNoReplace((dir / "gone").c_str(), c.c_str()), -1);
  EXPECT_EQ(plat::LastError(), ENOENT);

  EXPECT_EQ(plat::RenameNoReplace(a.c_str(), c.c_str()), 0);
  EXPECT_FALSE(yxtest::Exists(a));
  EXPECT_EQ(yxtest::ReadText(c), "A");

  EXPECT_EQ(plat::RenameReplace(c.c_str(), b.c_str()), 0);
  EXPECT_FALSE(yxtest::Exists(c));
  EXPECT_EQ(yxtest::ReadText(b), "A");
  EXPECT_EQ(plat::RenameReplace(c.c_str(), b.c_str()), -1);
  EXPECT_EQ(plat::LastError(), ENOENT);
}

// A claim never takes an empty file (a Linux publisher's placeholder on a
// share) and leaves no claim behind; a mailbox is taken in only when it is
// a file, and one held open without sharing stays (the retries spent).
TEST(WinFiles, ClaimsSkipPlaceholdersAndIntakeTakesFilesOnly) {
  yxtest::TempDir dir;
  const std::string part = dir / "00000001.rsp", claim = dir / "0000abcd.rs!";
  yxtest::WriteText(part, "");
  EXPECT_EQ(yx::ClaimNoReplace(part.c_str(), claim.c_str()), -1);
  EXPECT_EQ(plat::LastError(), ENOENT);
  EXPECT_FALSE(yxtest::Exists(claim));
  yxtest::WriteText(part, "part");
  EXPECT_EQ(yx::ClaimNoReplace(part.c_str(), claim.c_str()), 0);
  EXPECT_EQ(yxtest::ReadText(claim), "part");

  const std::string box = dir / "ME", taken = dir / "00000001.rq!";
  ASSERT_TRUE(::CreateDirectoryA(box.c_str(), nullptr));
  EXPECT_EQ(yx::TakeInNoReplace(box.c_str(), taken.c_str()), 1);
  EXPECT_TRUE(yxtest::Exists(box));
  EXPECT_FALSE(yxtest::Exists(taken));
  ASSERT_TRUE(::RemoveDirectoryA(box.c_str()));
  yxtest::WriteText(box, "request");
  HANDLE h = ::CreateFileA(box.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(yx::TakeInNoReplace(box.c_str(), taken.c_str()), -1);
  ::CloseHandle(h);
  EXPECT_EQ(yx::TakeInNoReplace(box.c_str(), taken.c_str()), 0);
  EXPECT_EQ(yxtest::ReadText(taken), "request");
  EXPECT_EQ(plat::DirectoryMoveWay(dir.path().c_str(), false), plat::MoveWay::Rename);
}

TEST(WinFiles, RemoveDeletesFilesOnly) {
  yxtest::TempDir dir;
  const std::string f = dir / "f", sub = dir / "sub";
  yxtest::WriteText(f, "x");
  ASSERT_TRUE(::CreateDirectoryA(sub.c_str(), nullptr));
  EXPECT_EQ(plat::RemoveFile(f.c_str()), 0);
  EXPECT_FALSE(yxtest::Exists(f));
  EXPECT_EQ(plat::RemoveFile(sub.c_str()), -1);
  EXPECT_TRUE(yxtest::Exists(sub));
  EXPECT_EQ(plat::RemoveFile(f.c_str()), -1);
  EXPECT_EQ(plat::LastError(), ENOENT);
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
  EXPECT_EQ(plat::RenameNoReplace(path.c_str(), (dir / "moved").c_str()), -1);
  EXPECT_TRUE(yxtest::Exists(path));
  ::CloseHandle(h);
  EXPECT_EQ(plat::RemoveFile(path.c_str()), 0);
}

TEST(WinFiles, SharingRetryPolicyRetriesSharingViolationsOnlyAndBriefly) {
  int calls = 0;
  auto failTwice = [&](DWORD *error) {
    *error = ERROR_SHARING_VIOLATION;
    return ++calls > 2;
  };
  EXPECT_TRUE(plat::win::WithSharingRetry(failTwice));
  EXPECT_EQ(calls, 3);

  calls = 0;
  const DWORD start = ::GetTickCount();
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

// ------------------------------------------------------------ listing

std::set<std::string> List(const std::string &pattern, std::set<std::string> *dirs = nullptr) {
  std::set<std::string> names;
  plat::FindEntry e;
  plat::Find f = plat::FindFirst(pattern.c_str(), &e);
  if (f == nullptr) return names;
  do {
    names.insert(e.name);
    if (dirs != nullptr && e.isDirectory) dirs->insert(e.name);
  } while (plat::FindNext(f, &e));
  plat::FindClose(f);
  return names;
}

TEST(WinFind, PatternsMeanWhatTheyMeanOnLinux) {
  yxtest::TempDir dir;
  for (const char *name : {"a.slb", "B.SLB", "x.slbx", "noext", "ab.c.slb"})
    yxtest::WriteText(dir / name, "x");
  ASSERT_TRUE(::CreateDirectoryA((dir / "sub").c_str(), nullptr));

  using Names = std::set<std::string>;
  const std::string base = dir.path() + "\\";
  // "*.slb" would take "x.slbx" by its short name through FindFirstFile's
  // own matching.
  EXPECT_EQ(List(base + "*.slb"), (Names{"a.slb", "B.SLB", "ab.c.slb"}));
  EXPECT_EQ(List(base + "?.SLB"), (Names{"a.slb", "B.SLB"}));
  EXPECT_EQ(List(base + "noext.*"), (Names{"noext"}));
  EXPECT_EQ(List(base + "*.*"),
            (Names{".", "..", "a.slb", "B.SLB", "x.slbx", "noext", "ab.c.slb", "sub"}));
  std::set<std::string> dirs;
  List(base + "*", &dirs);
  EXPECT_EQ(dirs, (Names{".", "..", "sub"}));
  // Forward slashes separate as well.
  std::string slashed = base + "*.slbx";
  for (char &c : slashed)
    if (c == '\\') c = '/';
  EXPECT_EQ(List(slashed), (Names{"x.slbx"}));

  plat::FindEntry e;
  EXPECT_EQ(plat::FindFirst((base + "*.none").c_str(), &e), nullptr);
  EXPECT_EQ(plat::FindFirst((base + "nodir\\*.*").c_str(), &e), nullptr);
  EXPECT_EQ(plat::FindFirst(base.c_str(), &e), nullptr) << "no pattern";
}

// ------------------------------------------------------------ the claim race

int RaceOf(const std::vector<std::string> &sources, const std::vector<std::string> &targets,
           const std::string &go, std::vector<int> *codes) {
  std::vector<yxtest::Child> children;
  for (size_t i = 0; i < sources.size(); ++i)
    children.push_back(yxtest::Child::Start(YXWIN_CLAIMER, {sources[i], targets[i], go}));
  yxtest::WriteText(go, "go");
  int winners = 0;
  for (yxtest::Child &c : children) {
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
  for (int code : codes) EXPECT_TRUE(code == 0 || code == 2) << "loser's error: " << code;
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
  ASSERT_GE(winner, 0);
  EXPECT_EQ(yxtest::ReadText(target), "from " + std::to_string(winner));
}

}  // namespace
