// dump, check, cleanup and watch on real directories.
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "cli_helpers.h"

using namespace clitest;
using yxtest::Exists;
using yxtest::TempDir;

namespace {

// A request file as a peer of our own making writes it, byte by byte.
std::vector<uint8_t> RequestFile(int32_t id, const std::string &sender, uint16_t code,
                                 const std::string &body) {
  // The header is 38 bytes: id at 0 to 3, response name at 4 to 19, sender at 20 to 35, code at 36
  // and 37, then the body. Starting from zeroes pads both name fields, so a short name ends in a
  // zero byte without one being written.
  std::vector<uint8_t> b(38, 0);
  // Low byte first, whatever the host's byte order: id 42 gives 2a 00 00 00. The unsigned cast
  // keeps the shifts free of a negative id's sign.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(uint32_t(id) >> (8 * i));
  char name[17];
  // Id 42 becomes "00000042.rsp". At most 16 characters plus the terminator fit in name, so the
  // copy below cannot run past its 16-byte field.
  std::snprintf(name, sizeof name, "%08d.rsp", id);
  std::memcpy(&b[4], name, std::strlen(name));
  // The length is not checked here, so callers must pass at most 16 bytes. Exactly 16 is allowed
  // and leaves the field with no zero byte.
  std::memcpy(&b[20], sender.data(), sender.size());
  b[36] = static_cast<uint8_t>(code);
  b[37] = static_cast<uint8_t>(code >> 8);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// FirstRequestId=1 fixes both the id and the response name derived from it, so the dump can be
// compared with literal text.
TEST(CliDump, DecodesARequestFileTheLibraryWrote) {
  TempDir dir, copy, out;
  // Nobody takes it in: the mailbox file is copied while the request waits
  // (the requester withdraws it when it gives up).
  auto sent = yxtest::Child::Start(
      YXCOMM_EXE, {"request", dir.path(), "SERVER", "--kind", "7", "--data", "hello", "--scan", "10",
                   "--timeout", "20000", "--config", "FirstRequestId=1"},
      {}, out / "log");
  ASSERT_TRUE(yxtest::WaitUntil([&] { return Exists(dir / "SERVER"); }, 10000));
  // The copy keeps the name SERVER because dump is given no --as here and has to tell the kind
  // from the file name. It must be taken before the kill, while the request still waits.
  yxtest::WriteBytes(copy / "SERVER", yxtest::ReadBytes(dir / "SERVER"));
  sent.Kill();
  Result r = Yx({"dump", copy / "SERVER"});
  EXPECT_EQ(r.exit, 0) << r.output;
  // 43 bytes are the 38 of the header plus the 5 of "hello".
  for (const char *line :
       {"request file, 43 bytes", "requestId    1", "responseName \"00000001.rsp\"",
        "senderName   \"CLIENT\"", "code         7", "body         5 bytes, text \"hello\""})
    EXPECT_TRUE(Contains(r.output, line)) << line << "\n" << r.output;
}

TEST(CliDump, DecodesAResponseFileTheLibraryWrote) {
  TempDir dir;
  // The escape ends before the z, which is no hex digit, so the body is the three bytes 61 01 7a.
  // The control byte makes dump print hex instead of text. The request is complete before the
  // server starts, so it cannot be read half written.
  yxtest::WriteBytes(dir / "SERVER", RequestFile(42, "PEER", 3, "a\x01z"));
  Server server(dir.path());
  ASSERT_TRUE(server.ready()) << server.Log();
  // Nobody claims the answer: it stays under its response name.
  ASSERT_TRUE(yxtest::WaitUntil([&] { return Exists(dir / "00000042.rsp"); }, 10000));
  Result r = Yx({"dump", dir / "00000042.rsp"});
  EXPECT_EQ(r.exit, 0) << r.output;
  // A response header has 24 bytes, so 3 bytes of body make 27. The server sends the request's
  // code and body back, which is why 3 and 61017a return.
  for (const char *line : {"response file, 27 bytes", "requestId    42",
                           "finalPart    0xffff (final part)", "senderName   \"SERVER\"",
                           "code         3", "body         3 bytes, hex 61017a"})
    EXPECT_TRUE(Contains(r.output, line)) << line << "\n" << r.output;
  Result json = Yx({"dump", "--json", dir / "00000042.rsp"});
  EXPECT_EQ(json.exit, 0) << json.output;
  EXPECT_TRUE(Contains(json.output, "\"kind\":\"response\",\"size\":27,\"requestId\":42,"
                                    "\"finalPart\":65535,\"final\":true,\"senderName\":\"SERVER\","
                                    "\"code\":3,\"bodyLength\":3,\"bodyHex\":\"61017a\"}"))
      << json.output;
}

TEST(CliDump, FileShorterThanItsHeaderIsReportedAsSuch) {
  TempDir dir;
  auto whole = RequestFile(5, "PEER", 1, "");
  // With an empty body the whole file is just its header; the cut keeps the id and response name
  // and drops everything from the sender on.
  yxtest::WriteBytes(dir / "cut", std::vector<uint8_t>(whole.begin(), whole.begin() + 20));
  yxtest::WriteBytes(dir / "x.rsp", {1, 2, 3});
  Result r = Yx({"dump", "--as", "request", dir / "cut"});
  EXPECT_EQ(r.exit, 1) << r.output;
  EXPECT_TRUE(Contains(r.output, "too short for its header: 20 of 38 bytes")) << r.output;
  Result rsp = Yx({"dump", "--json", dir / "x.rsp"});
  EXPECT_EQ(rsp.exit, 1) << rsp.output;
  EXPECT_TRUE(Contains(rsp.output, "\"truncated\":true,\"headerSize\":24,\"hex\":\"010203\""))
      << rsp.output;
  // A name that says nothing needs --as.
  yxtest::WriteText(dir / "notes.txt", "x");
  // Exit 2 means the kind could not be told, as against exit 1 for a file of known kind that is
  // too short.
  EXPECT_EQ(Yx({"dump", dir / "notes.txt"}).exit, 2);
}

TEST(CliDump, NameFieldWithoutZeroByteStaysInsideItsField) {
  TempDir dir;
  // Sixteen letters fill the sender field to its last byte and the code follows directly, so dump
  // has to stop at the field's width and not look for a terminator.
  auto bytes = RequestFile(1, "ABCDEFGHIJKLMNOP", 0, "");
  Result r;
  yxtest::WriteBytes(dir / "SOCKET", bytes);
  r = Yx({"dump", dir / "SOCKET"});
  EXPECT_EQ(r.exit, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "\"ABCDEFGHIJKLMNOP\" (no zero byte in its 16 bytes)")) << r.output;
}

TEST(CliCheck, GoodDirectoryPassesAndMissingOneSaysWhichStepFailed) {
  TempDir dir;
  yxtest::WriteText(dir / "keep", "k");
  Result good = Yx({"check", dir.path()});
  EXPECT_EQ(good.exit, 0) << good.output;
  EXPECT_TRUE(Contains(good.output, dir.path() + ": OK")) << good.output;
  // Whatever check writes to try the directory must be gone again, and a file that was there
  // before must remain.
  EXPECT_EQ(yxtest::ListDir(dir.path()), std::vector<std::string>{"keep"});

  // One bad directory makes the whole run exit 1, yet the good one is still reported as OK.
  Result both = Yx({"check", dir.path(), dir / "missing"});
  EXPECT_EQ(both.exit, 1) << both.output;
  EXPECT_TRUE(Contains(both.output, dir.path() + ": OK")) << both.output;
  EXPECT_TRUE(Contains(both.output,
                       dir / "missing" + ": FAILED: cannot use it: No such file or directory"))
      << both.output;
  Result json = Yx({"check", "--json", dir / "missing"});
  EXPECT_EQ(json.exit, 1);
  EXPECT_TRUE(Contains(json.output, "\"ok\":false,\"failure\":\"cannot use it: No such file"))
      << json.output;
}

TEST(CliCleanup, ListsWithoutYesAndDeletesWithIt) {
  TempDir dir;
  // The last two names are near misses of the spared ABCDEF.SLB and abc.slb: a second dot or a
  // longer ending is enough to lose the protection.
  const std::vector<std::string> doomed = {"SERVER",       "00000001.rsp", "0011aa00.rs!",
                                           "00000002.@@@", "0000abcd.tst", "0000abcd.qqq",
                                           "A.B.SLB",      "X.SLBX"};
  const std::vector<std::string> spared = {"NOTIFY.YX", "yxksnw", "ABCDEF.SLB", "abc.slb"};
  for (auto &n : doomed) yxtest::WriteText(dir / n, "x");
  for (auto &n : spared) yxtest::WriteText(dir / n, "x");
  // Neither the subdirectory nor its content counts: both totals below stay at the 8 doomed files.
  std::filesystem::create_directory(dir / "sub");
  yxtest::WriteText(dir / "sub/inner", "x");

  // The run without --yes has to come first, since it must find all files and leave them for the
  // deleting run.
  Result list = Yx({"cleanup", dir.path()});
  EXPECT_EQ(list.exit, 0) << list.output;
  for (auto &n : doomed) {
    EXPECT_TRUE(Contains(list.output, "would delete: " + n)) << n << "\n" << list.output;
    EXPECT_TRUE(Exists(dir / n)) << n;
  }
  for (auto &n : spared) EXPECT_TRUE(Contains(list.output, "keeps: " + n)) << n;
  EXPECT_TRUE(Contains(list.output, "8 files would be deleted")) << list.output;

  Result yes = Yx({"cleanup", dir.path(), "--yes"});
  EXPECT_EQ(yes.exit, 0) << yes.output;
  for (auto &n : doomed) {
    EXPECT_TRUE(Contains(yes.output, "deleted: " + n)) << n << "\n" << yes.output;
    EXPECT_FALSE(Exists(dir / n)) << n;
  }
  for (auto &n : spared) EXPECT_TRUE(Exists(dir / n)) << n;
  EXPECT_TRUE(Exists(dir / "sub/inner"));
  EXPECT_TRUE(Contains(yes.output, "deleted 8 files")) << yes.output;
}

TEST(CliWatch, PrintsEventsAndFilesWithoutAnswering) {
  TempDir dir, out;
  // The run ends by itself after 3000 ms, so the test can expect exit 0 without sending a signal.
  auto watch = yxtest::Child::Start(
      YXCOMM_EXE, {"watch", dir.path(), "--json", "--scan", "10", "--for", "3000"}, {},
      out / "log");
  // The log is read afresh on each call, and counts as empty until the child's output file exists.
  auto log = [&] { return Exists(out / "log") ? yxtest::ReadText(out / "log") : ""; };
  // The condition is never true, so this is a plain pause of 300 ms that lets the watcher start
  // before files arrive; its result is ignored on purpose.
  yxtest::WaitUntil([] { return false; }, 300);
  // The watcher scans all the while: each file appears whole.
  yxtest::PublishBytes(dir / "OTHER", RequestFile(7, "PEER", 4, "for someone else"));
  yxtest::PublishBytes(dir / "WATCH", RequestFile(8, "PEER", 4, "for the watcher"));
  yxtest::PublishText(dir / "ABCDEF.slb", "slb");
  ASSERT_TRUE(yxtest::WaitUntil([&] { return Contains(log(), "\"event\":\"slb\""); }, 8000))
      << log();
  EXPECT_EQ(watch.Wait(10000), 0);
  // Read again only after the watcher has exited, so that the checks below see its complete output
  // and not just the part up to the slb event.
  std::string text = log();
  EXPECT_TRUE(Contains(text, "\"event\":\"request\",\"socketId\":3,\"socketName\":\"WATCH\","
                             "\"requestId\":8,\"dirName\":null,\"peerName\":\"PEER\",\"code\":4"))
      << text;
  EXPECT_TRUE(Contains(text, "\"peerName\":\"ABCDEF\"")) << text;
  EXPECT_TRUE(Contains(text, "\"event\":\"file\",\"change\":\"appeared\",\"dirName\":null,"
                             "\"name\":\"OTHER\""))
      << text;
  EXPECT_TRUE(Contains(text, "mailbox of socket OTHER")) << text;
  // The watcher takes in what is sent to it but never answers.
  EXPECT_FALSE(Exists(dir / "00000008.rsp"));
  // Only the mailbox of the watcher's own socket is emptied; a request to another socket is
  // reported as a file and left for its owner.
  EXPECT_TRUE(Exists(dir / "OTHER"));
}

}  // namespace
