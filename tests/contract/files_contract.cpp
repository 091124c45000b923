// The promises of platform.h's files, checked against whichever backend
// the test is built with (the Linux suite and the Windows one under Wine
// both run this file); each backend's own cases stay beside its suite.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "files/moves.h"
#include "moves.h"
#include "platform/platform.h"
#include "support.h"

namespace plat = yx::plat;
using yxtest::ReadText;
using yxtest::TempDir;
using yxtest::WriteText;

namespace {

// One file is written through a handle from Create, then read back through a read-only one. The
// calls share the file position, so most results below depend on where the call before left it.
TEST(Contract, CreateWriteSeekReadCloseGiveTheWindowsResults) {
  TempDir dir;
  const std::string path = dir / "a.bin";
  plat::File f = plat::Create(path.c_str());
  ASSERT_NE(f, plat::kNoFile);
  EXPECT_EQ(plat::Write(f, "hello world", 11), 11);
  // A write of no bytes gives 0, which a caller can tell from the -1 of a failure.
  EXPECT_EQ(plat::Write(f, "", 0), 0);
  // Origin 2 counts from the end, 0 from the start and 1 from the current position. The result is
  // the new position from the start, so offset 0 from the end of 11 bytes gives 11.
  EXPECT_EQ(plat::Seek(f, 0, 2), 11);
  EXPECT_EQ(plat::Seek(f, 0, 7), -1) << "no such origin";
  EXPECT_EQ(plat::Close(f), 0);

  f = plat::OpenRead(path.c_str(), plat::Share::DenyWrite);
  ASSERT_GE(f, 0);
  char buf[32] = {};
  EXPECT_EQ(plat::Read(f, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "hel");
  EXPECT_EQ(plat::Seek(f, 0, 2), 11);
  EXPECT_EQ(plat::Seek(f, 6, 0), 6);
  // Two back from position 6 gives 4.
  EXPECT_EQ(plat::Seek(f, -2, 1), 4);
  EXPECT_EQ(plat::Seek(f, 0, 3), -1) << "unknown origin";
  // A seek to before the start fails and must leave the position at 4. The next read proves it: 11
  // - 4 = 7 bytes, "o world".
  EXPECT_EQ(plat::Seek(f, -100, 0), -1);
  // The buffer has room for 32 bytes and 7 are left: a short read returns its count and is no
  // failure.
  EXPECT_EQ(plat::Read(f, buf, sizeof buf), 7);
  EXPECT_EQ(std::string(buf, 7), "o world");
  EXPECT_EQ(plat::Read(f, buf, sizeof buf), 0) << "0 at the end of the file";
  // Having read to the end does not stick: the handle can seek back, to 1 from the start and then
  // one further to 2.
  EXPECT_EQ(plat::Seek(f, 1, 0), 1);
  EXPECT_EQ(plat::Seek(f, 1, 1), 2);
  EXPECT_EQ(plat::Write(f, "x", 1), -1) << "opened for reading only";
  EXPECT_EQ(plat::Close(f), 0);

  // Create empties an existing file.
  f = plat::Create(path.c_str());
  // Nothing is written before the close, so the empty text read back can only come from Create
  // itself cutting the 11 bytes.
  ASSERT_NE(f, plat::kNoFile);
  plat::Close(f);
  EXPECT_EQ(ReadText(path), "");
}

TEST(Contract, CreateEmptiesCreateNewRefusesAndAnEmptyWriteCutsNothing) {
  TempDir dir;
  const std::string path = dir / "f";
  WriteText(path, "old content");
  // The refusal must come without opening the file for writing over it, so the old text is checked
  // as well as the cause.
  EXPECT_EQ(plat::CreateNew(path.c_str()), plat::kNoFile);
  EXPECT_EQ(plat::LastError(), EEXIST);
  EXPECT_EQ(ReadText(path), "old content");

  // Were the old text not cut here, the five bytes written next would leave "12345ontent" in the
  // file.
  plat::File f = plat::Create(path.c_str());
  ASSERT_NE(f, plat::kNoFile);
  EXPECT_EQ(plat::Write(f, "12345", 5), 5);
  // _lwrite of no bytes would cut the file here.
  EXPECT_EQ(plat::Seek(f, 1, 0), 1);
  // The position is 1, inside the text, so a write that cut the file there would leave just "1".
  EXPECT_EQ(plat::Write(f, "", 0), 0);
  EXPECT_EQ(plat::Close(f), 0);
  EXPECT_EQ(ReadText(path), "12345");

  f = plat::CreateNew((dir / "g").c_str());
  ASSERT_NE(f, plat::kNoFile);
  EXPECT_EQ(plat::Close(f), 0);
}

TEST(Contract, FailuresGiveTheWindowsResults) {
  TempDir dir;
  const std::string missing = dir / "no/such/file";
  // The directories above the name are missing too, and Create does not make them.
  EXPECT_EQ(plat::Create(missing.c_str()), plat::kNoFile);
  // A failed OpenRead is tested by its sign, so a negative value other than kNoFile would pass
  // here too.
  EXPECT_LT(plat::OpenRead(missing.c_str(), plat::Share::DenyNone), 0);
  EXPECT_LT(plat::OpenRead((dir / "absent").c_str(), plat::Share::DenyWrite), 0);
  char buf[4];
  EXPECT_EQ(plat::Read(plat::kNoFile, buf, sizeof buf), -1);
  EXPECT_EQ(plat::Write(plat::kNoFile, buf, sizeof buf), -1);
  EXPECT_EQ(plat::Seek(plat::kNoFile, 0, 0), -1);
  EXPECT_EQ(plat::Close(plat::kNoFile), -1);
}

// Every failing file call tells its cause in LastError(), as an errno
// value on every system, and a success leaves the last cause as it was.
TEST(Contract, EveryFailureSetsItsCause) {
  TempDir dir;
  const std::string missing = dir / "absent", noDir = dir / "no/such";
  WriteText(dir / "file", "x");
  const std::string file = dir / "file";
  // This handle stays open through the whole table: the rows for Write and Seek need one that is
  // valid but read-only, and the successes after the loop read from it.
  plat::File reading = plat::OpenRead(file.c_str(), plat::Share::DenyNone);
  ASSERT_NE(reading, plat::kNoFile);
  char buf[4];
  uint64_t size = 0;
  plat::FileStamp stamp{};
  plat::FindEntry entry{};
  const std::string noDirPattern = noDir + "/*.*", nothing = dir / "*.none";
  // Each row holds its call as a lambda, run in the loop and not when the table is built, so that
  // the last cause can be cleared just before it. The lambdas capture by reference and use the
  // locals above.
  const struct {
    const char *call;
    std::function<bool()> fails;
    int cause;  // 0: any cause the system gives
  } cases[] = {
      {"Create", [&] { return plat::Create(noDir.c_str()) == plat::kNoFile; }, ENOENT},
      {"OpenRead", [&] { return plat::OpenRead(missing.c_str(), plat::Share::DenyNone) < 0; },
       ENOENT},
      {"OpenRead of a directory",
       [&] { return plat::OpenRead(dir.path().c_str(), plat::Share::DenyNone) < 0; }, 0},
      {"OpenCreate", [&] { return plat::OpenCreate(noDir.c_str()) == plat::kNoFile; }, ENOENT},
      {"CreateNew", [&] { return plat::CreateNew(file.c_str()) == plat::kNoFile; }, EEXIST},
      {"Read", [&] { return plat::Read(plat::kNoFile, buf, sizeof buf) < 0; }, EBADF},
      {"Write to a file open for reading", [&] { return plat::Write(reading, "x", 1) < 0; }, 0},
      {"Seek", [&] { return plat::Seek(reading, 0, 3) < 0; }, EINVAL},
      {"Close", [&] { return plat::Close(plat::kNoFile) < 0; }, EBADF},
      {"Access", [&] { return plat::Access(missing.c_str(), 0) < 0; }, ENOENT},
      {"StampOfPath", [&] { return !plat::StampOfPath(missing.c_str(), &stamp); }, ENOENT},
      {"KindOfPath",
       [&] { return plat::KindOfPath(missing.c_str(), &size) == plat::PathKind::None; }, ENOENT},
      {"FindFirst", [&] { return plat::FindFirst(noDirPattern.c_str(), &entry) == nullptr; },
       ENOENT},
      {"FindFirst matching nothing",
       [&] { return plat::FindFirst(nothing.c_str(), &entry) == nullptr; }, ENOENT},
      {"RemoveFile", [&] { return plat::RemoveFile(missing.c_str()) < 0; }, ENOENT},
      {"RenameNoReplace",
       [&] { return plat::RenameNoReplace(missing.c_str(), (dir / "x").c_str()) < 0; }, ENOENT},
  };
  for (const auto &c : cases) {
    // Without this reset, a call that sets no cause could pass on the one left by the row before.
    plat::SetLastError(0);
    EXPECT_TRUE(c.fails()) << c.call << " succeeded";
    if (c.cause != 0)
      EXPECT_EQ(plat::LastError(), c.cause) << c.call;
    else
      EXPECT_NE(plat::LastError(), 0) << c.call << " told no cause";
  }
  // No row of the table names this cause, so if it is still there after the successes below, none
  // of them wrote a cause of its own.
  plat::SetLastError(EXDEV);
  EXPECT_EQ(plat::Access(file.c_str(), 0), 0);
  // The file holds one byte and the buffer takes four. Getting 1 also shows that the failed Write
  // and Seek rows left the position at 0.
  EXPECT_EQ(plat::Read(reading, buf, sizeof buf), 1);
  EXPECT_EQ(plat::KindOfPath(file.c_str(), &size), plat::PathKind::Regular);
  EXPECT_EQ(size, 1u);
  // A directory is Other, not None, and the size may be left out by passing null.
  EXPECT_EQ(plat::KindOfPath(dir.path().c_str(), nullptr), plat::PathKind::Other);
  EXPECT_EQ(plat::LastError(), EXDEV) << "a success changed the last cause";
  plat::Close(reading);
}

TEST(Contract, RemoveDeletesFilesOnlyAndKeepsTheError) {
  TempDir dir;
  const std::string sub = dir / "sub";
  ASSERT_TRUE(std::filesystem::create_directory(sub));
  // The directory is empty, so a call that also removes empty directories would succeed here.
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

TEST(Contract, RenameNeverReplacesAndSaysWhyRenameReplaceReplaces) {
  TempDir dir;
  const std::string a = dir / "a", b = dir / "b", c = dir / "c";
  WriteText(a, "A");
  WriteText(b, "B");
  EXPECT_EQ(plat::RenameNoReplace(a.c_str(), b.c_str()), -1);
  EXPECT_EQ(plat::LastError(), EEXIST);
  // A refused rename must touch neither file, so both texts are read.
  EXPECT_EQ(ReadText(a), "A");
  EXPECT_EQ(ReadText(b), "B");

  // The target name is free here, so the missing source is the only reason to fail, and the cause
  // must be ENOENT rather than EEXIST.
  EXPECT_EQ(plat::RenameNoReplace((dir / "gone").c_str(), c.c_str()), -1);
  EXPECT_EQ(plat::LastError(), ENOENT);

  EXPECT_EQ(plat::RenameNoReplace(a.c_str(), c.c_str()), 0);
  EXPECT_FALSE(yxtest::Exists(a));
  EXPECT_EQ(ReadText(c), "A");

  EXPECT_EQ(plat::RenameReplace(c.c_str(), b.c_str()), 0);
  EXPECT_FALSE(yxtest::Exists(c));
  EXPECT_EQ(ReadText(b), "A");
  EXPECT_EQ(plat::RenameReplace(c.c_str(), b.c_str()), -1);
  EXPECT_EQ(plat::LastError(), ENOENT);
}

// The caller's own file goes under a free name only, and EEXIST leaves it;
// a missing own file is a failure, and leaves nothing under the name.
TEST(Contract, PublishMovesTheOwnFileOnlyUnderAFreeName) {
  TempDir dir;
  yxtest::ExpectThePublishPromises(dir);
  // This name has to be still free after the shared checks ran in the same directory, or the last
  // check below would fail whatever the publish did.
  const std::string next = dir / "00000002.rsp";
  EXPECT_EQ(plat::PublishNoReplace((dir / "absent.tmp").c_str(), next.c_str()), -1);
  EXPECT_EQ(plat::LastError(), ENOENT);
  // A publish that reserves the name with an empty file before it moves its own must take that
  // reservation back when the move fails.
  EXPECT_FALSE(yxtest::Exists(next));
}

// A stamp is one file, unchanged: an open file's is its path's, another
// file of the same bytes has another, a rewrite changes it, and a rename
// keeps it.
TEST(Contract, TheStampOfAnOpenFileIsThatOfItsPathUntilItChanges) {
  TempDir dir;
  const std::string path = dir / "ME", twin = dir / "twin";
  WriteText(path, "request");
  // The same seven bytes as the first file, so neither size nor content can tell the two apart.
  WriteText(twin, "request");
  plat::File f = plat::OpenRead(path.c_str(), plat::Share::DenyNone);
  ASSERT_NE(f, plat::kNoFile);
  plat::FileStamp ofFile{}, ofPath{}, ofTwin{};
  ASSERT_TRUE(plat::StampOfFile(f, &ofFile));
  ASSERT_TRUE(plat::StampOfPath(path.c_str(), &ofPath));
  EXPECT_TRUE(ofFile == ofPath) << "the open file and its path";
  EXPECT_EQ(ofFile.size, 7u);
  ASSERT_TRUE(plat::StampOfPath(twin.c_str(), &ofTwin));
  EXPECT_FALSE(ofTwin == ofPath) << "two files of the same bytes";
  plat::Close(f);

  // The text grows from 7 to 16 bytes, so the rewrite shows in the size and not just in a time,
  // which might be too coarse to differ.
  WriteText(path, "a longer request");
  ASSERT_TRUE(plat::StampOfPath(path.c_str(), &ofPath));
  EXPECT_FALSE(ofPath == ofFile) << "a rewrite kept the stamp";
  // The twin's stamp was taken under its old name. After the move the path must give that stamp,
  // not the one of the file it replaced.
  ASSERT_EQ(plat::RenameReplace(twin.c_str(), path.c_str()), 0);
  ASSERT_TRUE(plat::StampOfPath(path.c_str(), &ofPath));
  EXPECT_TRUE(ofPath == ofTwin) << "a rename changed the stamp";
  EXPECT_FALSE(plat::StampOfFile(plat::kNoFile, &ofFile));
}

// A claim never replaces and leaves an empty part to its reader; a mailbox
// is taken in only when it is a regular file.
TEST(Contract, ClaimsLeaveReservationsToTheReaderAndIntakeTakesFilesOnly) {
  TempDir dir;
  yxtest::ExpectTheClaimsPromises(dir);

  const std::string box = dir / "ME", taken = dir / "00000001.rq!";
  ASSERT_TRUE(std::filesystem::create_directory(box));
  // The result is 1 where a move gives 0. A directory and a missing mailbox both give it, and the
  // directory must stay under its own name.
  EXPECT_EQ(yx::TakeInNoReplace(box.c_str(), taken.c_str()), 1);
  EXPECT_TRUE(yxtest::Exists(box));
  EXPECT_FALSE(yxtest::Exists(taken));
  EXPECT_EQ(yx::TakeInNoReplace((dir / "none").c_str(), taken.c_str()), 1);
  // The directory makes way for a regular file of the same name, so that only the kind of the
  // mailbox differs from the refused call.
  ASSERT_TRUE(std::filesystem::remove(box));
  WriteText(box, "request");
  EXPECT_EQ(yx::TakeInNoReplace(box.c_str(), taken.c_str()), 0);
  EXPECT_EQ(ReadText(taken), "request");
  EXPECT_FALSE(yxtest::Exists(box));
}

}  // namespace
