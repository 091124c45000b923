/*
 * Drives MessageWriter against real temporary directories: Begin creates a temporary file in the
 * target directory, the appends fill it, and Publish or TryPublish gives it its real name. The
 * cases then read the directory back, so both wrong content and a forgotten temporary file show.
 * Begin has to succeed before anything can be published, and the writer's destructor removes a
 * file that was never published.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "files/msgfile.h"
#include "support.h"

namespace {

using yx::MessageWriter;
using yxtest::ListDir;
using yxtest::ReadText;
using yxtest::TempDir;

TEST(Writer, PublishesWholeFileAndLeavesNoTemporary) {
  TempDir dir;
  MessageWriter w;
  ASSERT_EQ(w.Begin(dir.path().c_str()), MessageWriter::Start::Ok);
  w.Append("head", 4);
  // The 100000 bytes between two four-byte pieces make a file of 100008, so a piece lost, repeated
  // or out of order fails the comparison below.
  std::string big(100000, 'b');
  w.Append(big.data(), big.size());
  w.Append("tail", 4);
  // Nothing under the real name until it is whole.
  EXPECT_FALSE(yxtest::Exists(dir / "SOCK"));
  ASSERT_TRUE(w.Publish((dir / "SOCK").c_str(), MessageWriter::Mode::Replace));
  EXPECT_EQ(ReadText(dir / "SOCK"), "head" + big + "tail");
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"SOCK"});
}

TEST(Writer, MailboxReplacesResponseNeverDoes) {
  TempDir dir;
  yxtest::WriteText(dir / "SOCK", "old");
  yxtest::WriteText(dir / "00000001.rsp", "first part");
  MessageWriter w;
  ASSERT_EQ(w.Begin(dir.path().c_str()), MessageWriter::Start::Ok);
  w.Append("new", 3);
  ASSERT_TRUE(w.Publish((dir / "SOCK").c_str(), MessageWriter::Mode::Replace));
  EXPECT_EQ(ReadText(dir / "SOCK"), "new");

  // The same writer starts over here: a successful Publish leaves it ready for another Begin.
  ASSERT_EQ(w.Begin(dir.path().c_str()), MessageWriter::Start::Ok);
  w.Append("second", 6);
  EXPECT_FALSE(w.Publish((dir / "00000001.rsp").c_str(), MessageWriter::Mode::NoReplace));
  EXPECT_EQ(ReadText(dir / "00000001.rsp"), "first part");
  // The refused Publish has dropped its temporary file although the writer is still alive;
  // TryPublish, on a taken name, would have kept it.
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"00000001.rsp", "SOCK"}));
}

// The retryable publish: while the name is taken the whole file waits,
// closed, for the next attempt; given up, it goes; any other failure
// removes it at once.
TEST(Writer, TryPublishKeepsTheFileWhileTheNameIsTaken) {
  TempDir dir;
  const std::string part = dir / "00000001.rsp";
  yxtest::WriteText(part, "first");
  {
    MessageWriter w;
    ASSERT_EQ(w.Begin(dir.path().c_str()), MessageWriter::Start::Ok);
    w.Append("second", 6);
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(w.TryPublish(part.c_str()), MessageWriter::Outcome::Taken);
      EXPECT_EQ(ReadText(part), "first") << "an unclaimed part was replaced";
      // Two entries: the part that holds "first" and the temporary file waiting for its next
      // attempt.
      EXPECT_EQ(ListDir(dir.path()).size(), 2u);
    }
    ASSERT_TRUE(std::filesystem::remove(part));
    EXPECT_EQ(w.TryPublish(part.c_str()), MessageWriter::Outcome::Published);
    EXPECT_EQ(ReadText(part), "second");
    EXPECT_EQ(w.TryPublish(part.c_str()), MessageWriter::Outcome::Failed) << "published once only";
  }
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"00000001.rsp"});
  {
    MessageWriter w;
    ASSERT_EQ(w.Begin(dir.path().c_str()), MessageWriter::Start::Ok);
    w.Append("third", 5);
    EXPECT_EQ(w.TryPublish(part.c_str()), MessageWriter::Outcome::Taken);
  }
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"00000001.rsp"}) << "given up: nothing left";
  // This writer lives to the end of the test, so the listing below shows that the failure itself
  // removed the file, not the destructor.
  MessageWriter w;
  ASSERT_EQ(w.Begin(dir.path().c_str()), MessageWriter::Start::Ok);
  w.Append("x", 1);
  EXPECT_EQ(w.TryPublish((dir / "missing/00000002.rsp").c_str()), MessageWriter::Outcome::Failed);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"00000001.rsp"});
  EXPECT_EQ(ReadText(part), "second");
}

TEST(Writer, AbortAndDestructionRemoveTheTemporary) {
  TempDir dir;
  {
    MessageWriter w;
    ASSERT_EQ(w.Begin(dir.path().c_str()), MessageWriter::Start::Ok);
    w.Append("x", 1);
    EXPECT_EQ(ListDir(dir.path()).size(), 1u);
    // The temporary name is none of the protocol's names.
    std::string temp = ListDir(dir.path())[0];
    EXPECT_NE(temp.find('.'), std::string::npos);
    EXPECT_EQ(temp.find(".rsp"), std::string::npos);
    EXPECT_EQ(temp.find(".slb"), std::string::npos);
  }
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

TEST(Writer, MissingDirectoryAndOverlongPath) {
  TempDir dir;
  MessageWriter w;
  EXPECT_EQ(w.Begin((dir / "missing").c_str()), MessageWriter::Start::CreateFailed);
  EXPECT_FALSE(w.Publish((dir / "missing/X").c_str(), MessageWriter::Mode::Replace));
  // The directory is not created, yet the answer is PathTooLong instead of CreateFailed: the
  // length decides before the missing directory does.
  std::string longDir = dir.path() + "/" + std::string(250, 'd');
  EXPECT_EQ(w.Begin(longDir.c_str()), MessageWriter::Start::PathTooLong);
}

TEST(Writer, AppendFileContent) {
  TempDir dir;
  yxtest::WriteText(dir / "local", std::string(10000, 'L'));
  MessageWriter w;
  ASSERT_EQ(w.Begin(dir.path().c_str()), MessageWriter::Start::Ok);
  w.Append("H", 1);
  EXPECT_TRUE(w.AppendFileContent((dir / "local").c_str()));
  // A missing source adds nothing and does not spoil the writer: the file published below has 1 +
  // 10000 bytes.
  EXPECT_FALSE(w.AppendFileContent((dir / "absent").c_str()));
  ASSERT_TRUE(w.Publish((dir / "OUT").c_str(), MessageWriter::Mode::Replace));
  EXPECT_EQ(ReadText(dir / "OUT"), "H" + std::string(10000, 'L'));
}

}  // namespace
