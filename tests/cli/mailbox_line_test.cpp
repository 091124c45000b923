// yxcomm's senders and the senders of programs over the library follow one
// rule at a mailbox: none writes over a request that waits there, and they
// are taken in the order they came.
#include <cstdio>
#include <memory>

#include "ops_helpers.h"

using namespace clitest;

namespace {

struct Background {
  TempDir out;
  std::unique_ptr<yxtest::Child> child;
  explicit Background(const std::vector<std::string> &args)
      : child(std::make_unique<yxtest::Child>(yxtest::Child::Start(Exe(), args, {}, out / "log"))) {}
  std::string Log() { return Exists(out / "log") ? yxtest::ReadText(out / "log") : ""; }
};

// Takes the request in SERVER's mailbox as a server built to the protocol
// does (read where it lies, removed, answered in place under its response
// name) and returns its body.
std::string ServeByHand(const std::string &dir) {
  const std::vector<uint8_t> bytes = yxtest::ReadBytes(dir + "/SERVER");
  if (bytes.size() < 38) return "";
  const int32_t id = int32_t(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 |
                             uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24);
  const std::string responseName(reinterpret_cast<const char *>(bytes.data() + 4));
  const std::string body(bytes.begin() + 38, bytes.end());
  std::remove((dir + "/SERVER").c_str());
  yxtest::WriteBytes(dir + "/" + responseName, ResponseBytes(id, true, "SERVER", 0, body));
  return body;
}

// A program over the library (here yxcomm without its turn, --replace, and
// with the library's WaitForMailbox=1) waits in line behind a request that
// lies in the mailbox; a yxcomm sender that finds the mailbox free once
// that one is taken goes behind the program's request, never over it.
TEST(CliMailbox, AYxcommSenderGoesBehindALibrarySenderThatWaits) {
  TempDir dir;
  yxtest::PublishBytes(dir / "SERVER", RequestBytes(4242, Rsp(4242), "OTHER", 0, "first"));
  Background library({"request", dir.path(), "SERVER", "--data", "library", "--replace",
                      "--config", "WaitForMailbox=1", "--socket", "LIB", "--timeout", "20000",
                      "--scan", "20"});
  ASSERT_TRUE(yxtest::WaitUntil([&] { return Exists(dir / "SERVER.w1"); }, 10000))
      << library.Log();
  Background cli({"request", dir.path(), "SERVER", "--data", "cli", "--timeout", "20000",
                  "--scan", "10", "--verbose"});
  ASSERT_TRUE(yxtest::WaitUntil([&] { return Contains(cli.Log(), "waiting"); }, 10000))
      << cli.Log();
  EXPECT_EQ(ServeByHand(dir.path()), "first");
  // In the order they came: the library's, then yxcomm's.
  for (const char *expected : {"library", "cli"}) {
    ASSERT_TRUE(yxtest::WaitUntil([&] { return Exists(dir / "SERVER"); }, 10000))
        << expected << "\n" << library.Log() << cli.Log();
    EXPECT_EQ(ServeByHand(dir.path()), expected);
  }
  EXPECT_EQ(library.child->Wait(20000), 0) << library.Log();
  EXPECT_EQ(cli.child->Wait(20000), 0) << cli.Log();
  EXPECT_TRUE(Contains(library.Log(), "library")) << library.Log();
  EXPECT_TRUE(Contains(cli.Log(), "cli")) << cli.Log();
}

}  // namespace
