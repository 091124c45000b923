// The blocking request and its wait, against a peer in another process
// (a host of the shared library) and against a peer written by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "blk_host.h"
#include "support.h"

using namespace blk;
using yxtest::Child;
using yxtest::TempDir;

namespace {

// The peer process: takes one request for `name` in `dir` and runs `steps`.
Child StartPeer(const std::string &dir, const std::string &outFile,
                const std::vector<std::string> &steps, const std::string &name = "PEER") {
  std::vector<std::string> args = {"script", dir, name, outFile};
  args.insert(args.end(), steps.begin(), steps.end());
  return Child::Start(YXPEER, args);
}

// The body travels as hex, so zero bytes and colons survive a command-line argument: PartStep(7,
// "AB") gives "part:7:4142".
std::string PartStep(int code, const std::string &body) {
  return "part:" + std::to_string(code) + ":" + Hex(body);
}

// What the peer wrote about the request it took: "ID CODE HEXBODY".
struct PeerSaw {
  // The default code -1 marks a report that could not be read. The body stays in the hex form the
  // peer wrote, so tests compare it with Hex(...) of what they sent.
  long id = 0;
  long code = -1;
  std::string body;
};
PeerSaw ReadPeerSaw(const std::string &path) {
  PeerSaw s;
  char body[512] = {};
  if (FILE *f = std::fopen(path.c_str(), "r")) {
    // An empty body leaves just two fields to read, which still counts as a good report; fewer
    // than two sets the code to -1. The width 511 leaves room for the terminating zero in the 512
    // bytes.
    if (std::fscanf(f, "%ld %ld %511s", &s.id, &s.code, body) < 2) s.code = -1;
    std::fclose(f);
  }
  s.body = body;
  return s;
}

// Relies on the flag stored with each recorded event, so it can be asked after the call has
// returned. An empty event list passes too, so a test has to show separately that there was
// something to hold back.
bool NoEventDuringBlocking() {
  for (auto &e : g_events)
    if (e.duringBlocking) return false;
  return true;
}

// The size test has to come first: for a name shorter than four characters, size() - 4 would wrap
// around and compare would throw.
bool AnyResponseFile(const std::string &dir) {
  for (auto &n : yxtest::ListDir(dir))
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".rsp") == 0) return true;
  return false;
}

// Builds the string byte by byte because a plain literal would end at its first zero byte, and the
// two-byte codes placed in the buffers mostly hold one.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(char(v));
  return s;
}

// A real directory whose path has exactly `length` characters.
std::string DirOfLength(const TempDir &base, size_t length) {
  // The base path must be at least two characters shorter than the wanted length, one for the
  // separator and one for a name.
  std::string path = base.path();
  while (path.size() < length) {
    size_t left = length - path.size() - 1;  // after the separator
    // Keeps each directory name short and leaves a usable rest: cutting 61 or more down to 50
    // leaves at least 10 characters for the next name. From a base of 40 to a length of 247, the
    // path grows to 91, 142 and 193, and the last name takes 53.
    if (left > 60) left = 50;
    path += "/" + std::string(left, 'd');
  }
  std::filesystem::create_directories(path);
  return path;
}

// The times are in milliseconds. Twenty seconds is well beyond what the peers here need, so a test
// using this setting expects no timeout question.
const char *kConfig = "BlockingMessageScanTime=10;BlockingRequestTimeout=20000;AsyncRequestTimeout=20000";

}  // namespace

TEST(BlockingExchange, ThreePartsArePlacedOneAfterAnother) {
  // The peer's report goes to a second directory, because the test ends by requiring that the
  // exchange directory is empty.
  TempDir dir, aux;
  OpenHost(dir.path(), kConfig);
  Child peer = StartPeer(dir.path(), aux / "peer.out",
                         {PartStep(7, "AB"), PartStep(7, "CD"), PartStep(7, "EF")});
  Buffer buf(16);
  Call c = Blocking(nullptr, "PEER", 1, 33, "ask", 3, buf);

  EXPECT_EQ(c.result, 1);
  // Two bytes of code and three bodies of two bytes. The code is placed once, low byte first, from
  // the first part; the codes of the later parts do not appear between the bodies.
  EXPECT_EQ(c.length, 8);
  // Nine bytes are compared, one more than the length, to include the zero byte that ends the data
  // and is not counted.
  EXPECT_EQ(Hex(buf.Placed(9)), "070041424344454600");
  // Nothing behind the zero byte was written.
  for (int i = 9; i < int(buf.bytes.size()); ++i) EXPECT_EQ(buf.bytes[i], Buffer::kFill) << i;
  // The report is read after the peer has exited, so it cannot be half written.
  EXPECT_EQ(peer.Wait(10000), 0);
  PeerSaw saw = ReadPeerSaw(aux / "peer.out");
  EXPECT_EQ(saw.code, 33);
  EXPECT_EQ(saw.body, Hex("ask"));
  EXPECT_EQ(YxCommIsRequestPending(g_comm, int32_t(saw.id)), 0);
  EXPECT_TRUE(g_prompts.empty());
  EXPECT_TRUE(NoEventDuringBlocking());
  // Every part was claimed, read and deleted.
  EXPECT_EQ(yxtest::ListDir(dir.path()), std::vector<std::string>{});
}

TEST(BlockingExchange, PartLargerThanTheSpaceLeftIsCutAndReported) {
  TempDir dir, aux;
  OpenHost(dir.path(), kConfig);
  std::string body;
  // A running alphabet instead of one repeated letter, so that a copy starting at the wrong offset
  // would differ.
  for (int i = 0; i < 100; ++i) body.push_back(char('a' + i % 26));
  Child peer = StartPeer(dir.path(), aux / "peer.out", {PartStep(9, body)});
  Buffer buf(50);
  Call c = Blocking(nullptr, "PEER", 1, 1, "q", 1, buf);

  EXPECT_EQ(c.result, 1);
  EXPECT_EQ(c.length, 50);
  // The code uses two of the 50 bytes, which leaves 48 for the body.
  EXPECT_EQ(buf.Placed(50), Bytes({9, 0}) + body.substr(0, 48));
  // The ending zero goes to index 50, one behind the stated size, so a caller has to provide size
  // + 1 bytes.
  EXPECT_EQ(buf.bytes[50], 0);
  EXPECT_TRUE(buf.GuardIntact());
  ASSERT_EQ(g_prompts.size(), 1u);
  // The first number is the body length plus 24, here 100 + 24, and not the 102 bytes that would
  // have been placed. The second is the space left when the part arrived.
  EXPECT_EQ(g_prompts[0].text, "Response buffer too small (124/50)");
  EXPECT_EQ(g_prompts[0].caption, "Communication error");
  EXPECT_EQ(g_prompts[0].buttons, uint32_t(YX_MB_OK));
  EXPECT_EQ(peer.Wait(10000), 0);
}

// A file fetch between two processes: what the caller's buffer and the
// local file hold for the answers a peer may give.
struct FetchCase {
  // Also becomes the last piece of the test's name, so it must be unique and made of letters,
  // digits or underscores.
  const char *name;
  std::vector<std::string> steps;
  std::string placed;       // bytes in the buffer
  bool localFile;           // whether the local file exists afterwards
  std::string localContent;
  bool localIsDirectory;    // the local name is taken by a directory
};

// GoogleTest finds this by argument lookup and prints the case's name in messages instead of the
// raw bytes of the struct.
void PrintTo(const FetchCase &c, std::ostream *os) { *os << c.name; }

class FileFetch : public ::testing::TestWithParam<FetchCase> {};

TEST_P(FileFetch, PlacesTheStatusAndWritesTheLocalFile) {
  const FetchCase &fc = GetParam();
  TempDir dir, aux;
  OpenHost(dir.path(), kConfig);
  // A directory under the local name makes creating the file fail for any user, which removed
  // write permission would not do for root.
  if (fc.localIsDirectory) std::filesystem::create_directory(dir / "local.txt");
  Child peer = StartPeer(dir.path(), aux / "peer.out", fc.steps);
  const std::string request = FetchBody("remote.txt", "local.txt");
  Buffer buf(16);
  // The length is passed as 0, yet the peer reports 11 bytes below: for a fetch, the size sent
  // follows from the names in the body and not from this argument.
  Call c = Blocking(nullptr, "PEER", 0, RC_FILE_FETCH, request.data(), 0, buf);

  EXPECT_EQ(c.result, 1);
  EXPECT_EQ(Hex(buf.Placed(c.length)), Hex(fc.placed));
  EXPECT_EQ(c.length, int32_t(fc.placed.size()));
  EXPECT_EQ(buf.bytes[fc.placed.size()], 0);
  EXPECT_TRUE(buf.GuardIntact());
  EXPECT_EQ(peer.Wait(10000), 0);
  // The peer was asked with the fetch code and the remote name only.
  PeerSaw saw = ReadPeerSaw(aux / "peer.out");
  // Written as a number and not as RC_FILE_FETCH, so that a changed constant, which would break
  // peers built earlier, makes the test fail.
  EXPECT_EQ(saw.code, 1);
  // Ten characters and their zero byte. The explicit count keeps the zero, which the constructor
  // without a count would drop.
  EXPECT_EQ(saw.body, Hex(std::string("remote.txt", 11)));
  if (fc.localIsDirectory) {
    // The failed fetch must leave the directory standing, not replace it with a file.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "local.txt"));
  } else if (fc.localFile) {
    ASSERT_TRUE(yxtest::Exists(dir / "local.txt"));
    EXPECT_EQ(yxtest::ReadText(dir / "local.txt"), fc.localContent);
  } else {
    EXPECT_FALSE(yxtest::Exists(dir / "local.txt"));
  }
  EXPECT_TRUE(g_prompts.empty());
}

// The first part's status is its code; each later part brings its status as the first two bytes of
// its body. Statuses go to the buffer and content to the file, so three parts with AAA, BBB and
// CCC place six zero bytes and write AAABBBCCC. A later status of 7 is placed as 07 00 behind the
// first, and the file keeps AAA. A first status other than zero creates no file, and a file that
// cannot be created places 66 66 instead of the peer's zero status.
INSTANTIATE_TEST_SUITE_P(
    Answers, FileFetch,
    ::testing::Values(
        FetchCase{"StatusZeroWritesTheContent", {PartStep(0, "hello world")}, Bytes({0, 0}),
                  true, "hello world", false},
        FetchCase{"ThreePartsKeepTheWholeContent",
                  {PartStep(0, "AAA"), PartStep(0, Bytes({0, 0}) + "BBB"),
                   PartStep(0, Bytes({0, 0}) + "CCC")},
                  Bytes({0, 0, 0, 0, 0, 0}), true, "AAABBBCCC", false},
        FetchCase{"LaterStatusIsPassedOn",
                  {PartStep(0, "AAA"), PartStep(0, Bytes({7, 0}))}, Bytes({0, 0, 7, 0}), true,
                  "AAA", false},
        FetchCase{"OtherStatusWritesNoFile", {PartStep(5, "x")}, Bytes({5, 0}), false, "", false},
        FetchCase{"LocalFileCannotBeCreated", {PartStep(0, "content")}, Bytes({0x66, 0x66}),
                  false, "", true}),
    [](const ::testing::TestParamInfo<FetchCase> &p) { return std::string(p.param.name); });

TEST(BlockingExchange, CancelWithdrawsTheRequestAndTheScanCycleFailsItLater) {
  TempDir dir, shared;
  OpenHost(dir.path(),
           "BlockingMessageScanTime=20;BlockingRequestTimeout=100;AsyncRequestTimeout=400");
  ASSERT_EQ(YxCommAddCommDir(g_comm, "SHARED", shared.path().c_str()), 1);
  bool mailboxWhenAsked = false;
  // The mailbox file is looked up while the question is open, since it is gone after the call.
  // This shows that the request is withdrawn by the answer and not by the timeout itself. With no
  // entry in g_answers, the answer is Cancel.
  g_onPrompt = [&](const Prompt &) { mailboxWhenAsked = yxtest::Exists(shared / "PEER"); };
  Buffer buf(8);
  Call c = Blocking("SHARED", "PEER", 1, 3, "hi", 2, buf);

  EXPECT_EQ(c.result, 0);
  // Once a request has been sent, giving up sets the length to 0. A request that could not be sent
  // leaves it untouched, so the two failures can be told apart.
  EXPECT_EQ(c.length, 0);
  ASSERT_EQ(g_prompts.size(), 1u);
  EXPECT_EQ(g_prompts[0].text, "No response from workstation");
  EXPECT_EQ(g_prompts[0].caption, "Communication error");
  EXPECT_EQ(g_prompts[0].buttons, uint32_t(YX_MB_RETRYCANCEL));
  EXPECT_TRUE(mailboxWhenAsked);
  EXPECT_FALSE(yxtest::Exists(shared / "PEER"));

  auto errors = EventsOf(CE_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  const Event &e = errors[0];
  // The event for giving up carries request id 0 and code 0. The later one from the scan cycle
  // carries the real id 1 and code -1, so a host can tell which of the two it received.
  EXPECT_EQ(e.requestId, 0);
  EXPECT_EQ(e.socketId, 0u);
  EXPECT_EQ(e.socketName, "REQ");
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.length, 16);
  // Fifteen characters and the zero byte, which counts as part of the event's data.
  EXPECT_EQ(e.data, std::string("COMMERR:Timeout", 16));
  EXPECT_FALSE(e.dirNameNull);
  EXPECT_EQ(e.dirName, "SHARED");
  EXPECT_EQ(e.peerName, "PEER");
  EXPECT_EQ(e.lastPart, 1u);
  EXPECT_EQ(e.inCallback, 0);
  // Only the giving up spoke while the call waited.
  for (auto &ev : g_events) {
    if (ev.duringBlocking) {
      EXPECT_EQ(ev.kind, CE_ERROR);
    }
  }

  // The request stays pending and times out as an asynchronous one.
  EXPECT_EQ(YxCommIsRequestPending(g_comm, 1), 1);
  // The first error is already recorded, so the loop has to run until the asynchronous timeout
  // adds the second.
  ASSERT_TRUE(yxtest::RunLoopUntil([] { return EventsOf(CE_ERROR).size() >= 2; }, 10000));
  const Event second = EventsOf(CE_ERROR)[1];
  EXPECT_EQ(second.requestId, 1);
  EXPECT_EQ(second.code, -1);
  EXPECT_EQ(second.socketId, 9u);
  EXPECT_EQ(second.data, std::string("COMMERR:Timeout", 16));
  EXPECT_EQ(second.dirName, "SHARED");
  EXPECT_EQ(second.peerName, "PEER");
  EXPECT_EQ(YxCommIsRequestPending(g_comm, 1), 0);
}

TEST(BlockingExchange, RetryWaitsOnAndTheAnswerIsTaken) {
  TempDir dir, aux;
  // The question comes at the first tick; the handler keeps it on screen
  // until the peer has answered, then chooses Retry.
  OpenHost(dir.path(), "BlockingMessageScanTime=20;BlockingRequestTimeout=0;AsyncRequestTimeout=20000");
  Child peer = StartPeer(dir.path(), aux / "peer.out", {"wait:100", PartStep(4, "OK")});
  bool answered = false;
  // One answer for one question: a second question would be answered with Cancel and make the call
  // fail.
  g_answers = {YX_IDRETRY};
  g_onPrompt = [&](const Prompt &) {
    // The prompt is already recorded when the handler runs, so the first question sees a size of
    // 1. The handler runs the message loop itself, while the blocking call is still waiting on its
    // answer.
    if (g_prompts.size() == 1)
      answered = yxtest::RunLoopUntil([&] { return AnyResponseFile(dir.path()); }, 10000);
  };
  Buffer buf(16);
  Call c = Blocking(nullptr, "PEER", 1, 1, "q", 1, buf);

  EXPECT_TRUE(answered);
  EXPECT_EQ(c.result, 1);
  EXPECT_EQ(buf.Placed(c.length), Bytes({4, 0}) + "OK");
  // Retry tried the claim in the same tick: no second question.
  EXPECT_EQ(g_prompts.size(), 1u);
  EXPECT_EQ(peer.Wait(10000), 0);
}

TEST(BlockingExchange, NoEventReachesTheHostWhileTheCallWaits) {
  TempDir dir, aux;
  OpenHost(dir.path(), kConfig);
  // An asynchronous request whose answer, and a request for this socket,
  // both arrive while the blocking call waits.
  const int32_t asyncId = YxCommSendRequest(g_comm, nullptr, "OTHER", 1, 5, "x", 1);
  // The timer below writes its response for id 1, so this request has to be the first one sent;
  // the blocking call then gets the next id.
  ASSERT_EQ(asyncId, 1);
  struct Drop {
    std::string dir;
    bool done = false;
  } drop{dir.path()};
  const uint32_t timer = YxHostSetTimer(
      50,
      [](uint32_t, void *ctx) {
        auto *d = static_cast<Drop *>(ctx);
        // The timer may fire again before it is killed, and the two files must be put down just
        // once.
        if (d->done) return;
        d->done = true;
        Publish(d->dir + "/" + ResponseName(1), ResponseBytes(1, true, 6, "late"));
        Publish(d->dir + "/REQ", RequestBytes(77, "HAND", 3, "hi"));
      },
      &drop);
  ASSERT_NE(timer, 0u);
  // The files are dropped after about 50 ms and the peer answers after 500 ms, so they lie in the
  // directory for most of the wait.
  Child peer = StartPeer(dir.path(), aux / "peer.out", {"wait:500", PartStep(2, "done")});
  // Clears what was recorded before the call. An earlier idle event could otherwise satisfy the
  // check at the end that idle events have resumed.
  g_events.clear();
  Buffer buf(16);
  Call c = Blocking(nullptr, "PEER", 1, 1, "q", 1, buf);
  // The callback holds a pointer to the local variable drop, so the timer has to be gone before
  // the test function ends.
  YxHostKillTimer(timer);

  EXPECT_EQ(c.result, 1);
  // Without this, the next check could pass merely because nothing had arrived during the wait.
  EXPECT_TRUE(drop.done);
  EXPECT_TRUE(NoEventDuringBlocking());
  // They resume once the call has returned.
  ASSERT_TRUE(yxtest::RunLoopUntil(
      [] { return !EventsOf(CE_REQUEST).empty() && !EventsOf(CE_RESPONSE).empty(); }, 10000));
  EXPECT_EQ(EventsOf(CE_REQUEST)[0].requestId, 77);
  EXPECT_EQ(EventsOf(CE_RESPONSE)[0].requestId, 1);
  EXPECT_FALSE(EventsOf(CE_IDLE).empty());
  EXPECT_EQ(peer.Wait(10000), 0);
}

TEST(BlockingExchange, FailedSendLeavesTheLengthAlone) {
  TempDir dir;
  OpenHost(dir / "missing", kConfig);
  Buffer buf(8);
  Call c = Blocking(nullptr, "PEER", 1, 1, "q", 1, buf);
  EXPECT_EQ(c.result, 0);
  // The value the length held before the call, which shows that it was not written at all.
  EXPECT_EQ(c.length, -12345);
  EXPECT_TRUE(g_prompts.empty());
  EXPECT_TRUE(EventsOf(CE_ERROR).empty());
  EXPECT_TRUE(buf.GuardIntact());
  // Not even the ending zero is written when the send fails.
  EXPECT_EQ(buf.bytes[0], Buffer::kFill);
}

// Peers written by hand (a program that does not use this library).

TEST(BlockingHandPeer, NestedBlockingRequestSendsNothing) {
  TempDir dir;
  OpenHost(dir.path(), kConfig);
  HandPeer peer(dir.path(), "PEER", {{1, "fine"}});
  // Starting values that differ from the expected outcome, so an untouched length can be told from
  // one set to 0, and a missing nested call from a refused one.
  int32_t nestedResult = -1, nestedLength = -7;
  bool nestedMailbox = true;
  // Runs when the peer takes the request, which is during the outer call's wait and so inside its
  // message loop.
  peer.onTaken = [&](int32_t) {
    // Eight bytes for a stated size of 7, because the ending zero may go one behind the size.
    uint8_t inner[8];
    nestedResult = YxCommSendRequestBlocking(g_comm, nullptr, nullptr, "NEST", 1, 1, "n", 1,
                                             inner, 7, &nestedLength);
    nestedMailbox = yxtest::Exists(dir / "NEST");
  };
  Buffer buf(16);
  Call c = Blocking(nullptr, "PEER", 1, 1, "q", 1, buf);

  EXPECT_EQ(c.result, 1);
  EXPECT_EQ(buf.Placed(c.length), Bytes({1, 0}) + "fine");
  EXPECT_EQ(nestedResult, 0);
  EXPECT_EQ(nestedLength, -7);
  EXPECT_FALSE(nestedMailbox);
  // The nested call used up no request id.
  EXPECT_EQ(YxCommSendRequest(g_comm, nullptr, "LATER", 1, 1, "l", 1), 2);
}

TEST(BlockingHandPeer, PartOfACancelledRequestIsTakenAndTheCallReturns) {
  TempDir dir;
  OpenHost(dir.path(), kConfig);
  // The host cancels during the wait; a part that is not the last arrives.
  HandPeer peer(dir.path(), "PEER", {{3, "zz", 0, 0, /*final*/ 0}});
  peer.onTaken = [&](int32_t) { YxCommCancelAllRequests(g_comm, "PEER"); };
  Buffer buf(16);
  Call c = Blocking(nullptr, "PEER", 1, 1, "q", 1, buf);

  // The call reports failure although four bytes were placed, and the length still counts them.
  // For a request that is still pending, a part that is not the last would have kept the call
  // waiting.
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(buf.Placed(c.length), Bytes({3, 0}) + "zz");
  EXPECT_TRUE(g_prompts.empty());
  EXPECT_TRUE(EventsOf(CE_ERROR).empty());
  // The part was read and deleted like any other.
  EXPECT_EQ(yxtest::ListDir(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(YxCommIsRequestPending(g_comm, peer.requestId()), 0);
}

// A part of another request under the response name (left by an earlier
// run) goes, copied, and the request's own answer is read after it. One
// whose id is not written whole yet stays, and only Cancel ends the wait.
TEST(BlockingHandPeer, APartOfAnotherRequestGoesAndTheOwnAnswerIsRead) {
  TempDir dir, cc;
  OpenHost(dir.path(), "BlockingMessageScanTime=10;BlockingRequestTimeout=2000;"
                       "AsyncRequestTimeout=20000;CCDir=" + cc.path());
  HandPeer peer(dir.path(), "PEER", {{1, "not yours", 0, /*id*/ 999}, {4, "yours"}});
  Buffer buf(16);
  Call c = Blocking(nullptr, "PEER", 1, 1, "q", 1, buf);

  EXPECT_EQ(c.result, 1);
  EXPECT_EQ(buf.Placed(c.length), Bytes({4, 0}) + "yours");
  EXPECT_TRUE(g_prompts.empty());
  EXPECT_EQ(yxtest::ListDir(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(yxtest::ListDir(cc.path()).size(), 2u) << "both parts taken are copied";
  int32_t foreignId = 0;
  char sender[17];
  // Filled with a letter so that the string comparison holds just when the callee writes the
  // ending zero itself.
  std::memset(sender, 'x', sizeof sender);
  ASSERT_EQ(YxHostLastForeignPart(&foreignId, sender), 1);
  EXPECT_EQ(foreignId, 999);
  EXPECT_STREQ(sender, "HAND");  // the name the hand peer writes

  // The next blocking call starts with nothing dropped.
  HandPeer again(dir.path(), "PEER", {{1, "fine"}});
  c = Blocking(nullptr, "PEER", 1, 1, "q", 1, buf);
  EXPECT_EQ(c.result, 1);
  EXPECT_EQ(YxHostLastForeignPart(nullptr, nullptr), 0);
}

TEST(BlockingHandPeer, APartWhoseIdIsNotWholeYetStaysAndOnlyCancelEndsTheWait) {
  TempDir dir;
  OpenHost(dir.path(),
           "BlockingMessageScanTime=10;BlockingRequestTimeout=300;AsyncRequestTimeout=20000");
  // The name belongs to id 1, the first request of this host. The bytes are the lower three of the
  // four in 999 (E7 03 00 00), so it cannot yet be decided whose part this is.
  yxtest::WriteBytes(dir / "00000001.rsp", {0xE7, 0x03, 0x00});
  Buffer buf(16);
  Call c = Blocking(nullptr, "NOBODY", 1, 1, "q", 1, buf);

  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.length, 0);
  EXPECT_EQ(g_prompts.size(), 1u);
  // The file was claimed, which changed its ending, but neither read nor deleted. The mailbox of
  // NOBODY is missing from the list because Cancel withdrew the request.
  EXPECT_EQ(yxtest::ListDir(dir.path()), std::vector<std::string>{"00000001.@@@"});
  // An undecided part does not count as one of another request.
  EXPECT_EQ(YxHostLastForeignPart(nullptr, nullptr), 0);
}

TEST(BlockingHandPeer, EveryPartIsCarbonCopiedAsItWasClaimed) {
  TempDir dir, cc;
  OpenHost(dir.path(), std::string(kConfig) + ";CCDir=" + cc.path());
  HandPeer peer(dir.path(), "PEER", {{7, "AB"}, {7, "CD"}});
  Buffer buf(16);
  Call c = Blocking(nullptr, "PEER", 1, 1, "q", 1, buf);
  EXPECT_EQ(c.result, 1);

  std::vector<std::string> copies;
  for (auto &name : yxtest::ListDir(cc.path())) {
    EXPECT_EQ(name.substr(name.size() - 4), ".rsp") << name;
    auto bytes = yxtest::ReadBytes(cc / name);
    copies.push_back(Hex(std::string(bytes.begin(), bytes.end())));
  }
  // Both lists are sorted because the names of the copies, and so their order in the listing, are
  // not part of what is tested.
  std::sort(copies.begin(), copies.end());
  std::vector<std::string> expected;
  for (auto &b : {ResponseBytes(1, false, 7, "AB"), ResponseBytes(1, true, 7, "CD")})
    expected.push_back(Hex(std::string(b.begin(), b.end())));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(copies, expected);
}

// Buffers too small for what arrives: nothing is ever written behind
// responseSize + 1 bytes.
struct SmallCase {
  const char *name;
  // The size passed to the call; the buffer has one more byte for the ending zero, even when this
  // is 0.
  int32_t size;
  bool fetch;
  std::vector<HandPeer::Part> parts;
  std::string placed;
  // The complete list of questions in order, so an extra message fails the test as much as a
  // missing one.
  std::vector<std::string> messages;
  // Empty means that the local file must not exist, so a case cannot expect an empty file.
  std::string localContent;  // fetch: the local file's content
};

void PrintTo(const SmallCase &c, std::ostream *os) { *os << c.name; }

class SmallBuffer : public ::testing::TestWithParam<SmallCase> {};

TEST_P(SmallBuffer, TakesWhatFitsAndNeverWritesPastIt) {
  const SmallCase &sc = GetParam();
  TempDir dir;
  OpenHost(dir.path(), kConfig);
  HandPeer peer(dir.path(), "PEER", sc.parts);
  const std::string fetchBody = FetchBody("r", "local.bin");
  Buffer buf(sc.size);
  Call c = sc.fetch ? Blocking(nullptr, "PEER", 0, RC_FILE_FETCH, fetchBody.data(), 0, buf)
                    : Blocking(nullptr, "PEER", 1, 1, "q", 1, buf);

  EXPECT_EQ(c.result, 1);
  EXPECT_EQ(Hex(buf.Placed(c.length)), Hex(sc.placed));
  EXPECT_EQ(c.length, int32_t(sc.placed.size()));
  // With size 0 nothing is placed, and this still requires the zero byte at index 0.
  EXPECT_EQ(buf.bytes[sc.placed.size()], 0);
  EXPECT_TRUE(buf.GuardIntact());
  std::vector<std::string> messages;
  for (auto &p : g_prompts) messages.push_back(p.text);
  EXPECT_EQ(messages, sc.messages);
  if (sc.fetch) {
    if (sc.localContent.empty()) {
      EXPECT_FALSE(yxtest::Exists(dir / "local.bin"));
    } else {
      EXPECT_EQ(yxtest::ReadText(dir / "local.bin"), sc.localContent);
    }
  }
}

// A size of 1 takes the low byte of the code alone. With size 4, the first part fills the buffer
// with 07 00 41 42, so the second finds 0 bytes left. For a fetch, the content is written to the
// file in full whatever the buffer holds. The message still measures the whole part: ten bytes of
// content give 34/2, although the two status bytes fit.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmallBuffer,
    ::testing::Values(
        SmallCase{"SizeZero", 0, false, {{7, "AB"}}, "", {"Response buffer too small (26/0)"}, ""},
        SmallCase{"HalfTheCode", 1, false, {{7, "AB"}}, Bytes({7}),
                  {"Response buffer too small (26/1)"}, ""},
        SmallCase{"LaterPartFindsNoSpace", 4, false, {{7, "AB"}, {8, "CD"}},
                  Bytes({7, 0}) + "AB", {"Response buffer too small (26/0)"}, ""},
        SmallCase{"FetchStatusIntoNothing", 0, true, {{0, "xyz"}}, "",
                  {"Response buffer too small (27/0)"}, "xyz"},
        SmallCase{"FetchStatusIntoOneByte", 1, true, {{5, "x"}}, Bytes({5}),
                  {"Response buffer too small (25/1)"}, ""},
        SmallCase{"FetchContentLargerThanTheBuffer", 2, true, {{0, "0123456789"}}, Bytes({0, 0}),
                  {"Response buffer too small (34/2)"}, "0123456789"}),
    [](const ::testing::TestParamInfo<SmallCase> &p) { return std::string(p.param.name); });

// Paths that would not fit are refused before anything is sent.
TEST(BlockingPaths, ResponsePathTooLongSendsNothing) {
  TempDir base;
  const std::string dir = DirOfLength(base, 247);  // + "/00000001.rsp" = 260
  // With a timeout of 0, a request sent by mistake would raise the question at once, and the check
  // for no prompts would catch it without a long wait.
  OpenHost(dir, "BlockingMessageScanTime=10;BlockingRequestTimeout=0");
  Buffer buf(8);
  Call c = Blocking(nullptr, "PEER", 1, 1, "q", 1, buf);
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.length, -12345);
  EXPECT_EQ(yxtest::ListDir(dir), std::vector<std::string>{});
  EXPECT_TRUE(g_prompts.empty());
  EXPECT_TRUE(g_events.empty());
}

TEST(BlockingPaths, FetchLocalPathTooLongSendsNothing) {
  TempDir base;
  // The response path needs 230 + 13 = 243 characters and fits, so the local path alone decides:
  // 230 + 1 + 25 = 256 is refused and 255 is accepted.
  const std::string dir = DirOfLength(base, 230);
  OpenHost(dir, "BlockingMessageScanTime=10;BlockingRequestTimeout=0");
  const std::string tooLong = FetchBody("r", std::string(25, 'n'));  // 256 characters
  const std::string fits = FetchBody("r", std::string(24, 'n'));     // 255
  Buffer buf(8);

  Call refused = Blocking(nullptr, "PEER", 0, RC_FILE_FETCH, tooLong.data(), 0, buf);
  EXPECT_EQ(refused.result, 0);
  EXPECT_EQ(refused.length, -12345);
  EXPECT_FALSE(yxtest::Exists(dir + "/PEER"));
  EXPECT_TRUE(g_prompts.empty());

  // One character less is sent and waited for (and given up at once here).
  bool sent = false;
  // Looked up during the question, because Cancel removes the mailbox before the call returns.
  g_onPrompt = [&](const Prompt &) { sent = yxtest::Exists(dir + "/PEER"); };
  Call waited = Blocking(nullptr, "PEER", 0, RC_FILE_FETCH, fits.data(), 0, buf);
  EXPECT_EQ(waited.result, 0);
  // The length is now 0 and no longer the starting value, which shows that this request got past
  // the path check and was sent.
  EXPECT_EQ(waited.length, 0);
  EXPECT_TRUE(sent);
}
