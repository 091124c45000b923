// Where serve and watch cannot be woken by change notices (the system's
// inotify limits reached), they poll and say so, and say again when the
// notices come back. The limits are stood for by a preloaded gate, so that
// no other process of the user runs out of them.
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "ops_helpers.h"

using namespace clitest;
using yxtest::Exists;
using yxtest::TempDir;

namespace {

// Runs yxcomm with the gate preloaded; the gate is shut while `gate` exists
// ("init" in it: no inotify instance either).
struct Gated {
  TempDir out;
  yxtest::Child child;
  Gated(const std::vector<std::string> &args, const std::string &gate)
      : child(yxtest::Child::Start(Exe(), args, Env(gate), out / "log")) {}
  static std::map<std::string, std::string> Env(const std::string &gate) {
    const char *asan = std::getenv("ASAN_OPTIONS");
    return {{"LD_PRELOAD", YX_INOTIFY_GATE},
            {"YXTEST_INOTIFY_GATE", gate},
            // The gate is loaded before a sanitizer's runtime.
            {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}};
  }
  std::string Log() { return Exists(out / "log") ? yxtest::ReadText(out / "log") : ""; }
  bool WaitFor(const std::string &text) {
    return yxtest::WaitUntil([&] { return Contains(Log(), text); }, 10000);
  }
  int Stop() {
    kill(static_cast<pid_t>(child.id()), SIGTERM);
    return child.Wait(3000);
  }
};

const char kLimit[] = "the system's inotify limit is reached";

TEST(CliWakes, ServeSaysWhenADirectoryIsPolledAndWhenItIsWatchedAgain) {
  TempDir dir, more, gates;
  const std::string gate = gates / "shut";
  yxtest::WriteText(gate, "watch");
  Gated serve({"serve", dir.path(), "--dir", "WS1=" + more.path(), "--scan", "100"}, gate);
  ASSERT_TRUE(serve.WaitFor("serving socket")) << serve.Log();
  // Both directories, each in a line of its own; still served, by polling.
  ASSERT_TRUE(serve.WaitFor("wakes    dir=WS1 polled every 100 ms: " + std::string(kLimit)))
      << serve.Log();
  EXPECT_TRUE(Contains(serve.Log(), "wakes    dir=(main) polled every 100 ms: " +
                                        std::string(kLimit)))
      << serve.Log();
  Result polled = Yx({"request", dir.path(), "SERVER", "--data", "polled", "--scan", "10"});
  EXPECT_EQ(polled.exit, 0) << polled.output;
  // The limit goes: the next timer cycle watches them again, and says so.
  unlink(gate.c_str());
  ASSERT_TRUE(serve.WaitFor("wakes    dir=(main) on change notices")) << serve.Log();
  ASSERT_TRUE(serve.WaitFor("wakes    dir=WS1 on change notices")) << serve.Log();
  Result woken = Yx({"request", more.path(), "SERVER", "--data", "woken", "--scan", "10"});
  EXPECT_EQ(woken.exit, 0) << woken.output;
  EXPECT_EQ(serve.Stop(), 143) << serve.Log();
  // One line for each change, no more.
  EXPECT_EQ(CountOf(serve.Log(), "wakes    "), 4u) << serve.Log();
}

TEST(CliWakes, ServeWithoutAnInotifyInstanceSaysSoOnce) {
  TempDir dir, gates;
  const std::string gate = gates / "shut";
  yxtest::WriteText(gate, "init");
  Gated serve({"serve", dir.path(), "--scan", "50", "--json"}, gate);
  ASSERT_TRUE(serve.WaitFor("\"event\":\"ready\"")) << serve.Log();
  ASSERT_TRUE(serve.WaitFor("\"event\":\"wakes\",\"dirName\":null,\"of\":\"intake\","
                            "\"watched\":false,\"pollMs\":50"))
      << serve.Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(serve.Stop(), 143) << serve.Log();
  EXPECT_EQ(CountOf(serve.Log(), "\"event\":\"wakes\""), 1u) << serve.Log();
  // Where wakes run, nothing is said about them.
  Gated plain({"serve", dir.path(), "--scan", "50"}, gates / "open");
  ASSERT_TRUE(plain.WaitFor("serving socket")) << plain.Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(plain.Stop(), 143) << plain.Log();
  EXPECT_FALSE(Contains(plain.Log(), "wakes ")) << plain.Log();
}

// At its default settings watch learns of files from change notices, so
// that it shows exchanges faster than any listing would catch.
TEST(CliWakes, WatchShowsLiveTrafficAtDefaultSettings) {
  TempDir dir, root, work;
  yxtest::WriteBytes(root / "f.bin", Pattern(100000, 4));
  Bg watch({"watch", dir.path()});
  ASSERT_TRUE(watch.WaitFor("watching socket", 10000)) << watch.Log();
  EXPECT_TRUE(Contains(watch.Log(), "; files on change notices")) << watch.Log();
  auto server = yxtest::Child::Start(Exe(), {"serve", dir.path(), "--root", root.path()}, {},
                                     work / "serve.log");
  ASSERT_TRUE(yxtest::WaitUntil(
      [&] { return Contains(yxtest::ReadText(work / "serve.log"), "serving socket"); }, 10000));
  for (int i = 0; i < 5; ++i) {
    Result r = Yx({"request", dir.path(), "SERVER", "--data", "n" + std::to_string(i)});
    EXPECT_EQ(r.exit, 0) << r.output;
  }
  Result f = Yx({"fetch", dir.path(), "SERVER", "f.bin", work / "f.bin"});
  EXPECT_EQ(f.exit, 0) << f.output;
  kill(static_cast<pid_t>(server.id()), SIGTERM);
  EXPECT_EQ(server.Wait(3000), 143);
  ASSERT_TRUE(yxtest::WaitUntil([&] { return CountOf(watch.Log(), " SERVER") >= 6; }, 5000))
      << watch.Log();
  watch.Signal(SIGINT);
  EXPECT_EQ(watch.child.Wait(3000), 130) << watch.Log();
  // Every request's mailbox appeared (some gone again before they could be
  // read), and so did the answers.
  std::string log = watch.Log();
  EXPECT_EQ(CountOf(log, "appeared dir=(main) SERVER"), 6u) << log;
  EXPECT_GE(CountOf(log, ".rsp"), 6u) << log;
}

// Where the system gives no notices, watch lists the directory every --scan
// and says so in its first line, and again once the notices come.
TEST(CliWakes, WatchSaysWhereItPollsTheFiles) {
  TempDir dir, gates;
  const std::string gate = gates / "shut";
  yxtest::WriteText(gate, "watch");
  Gated watch({"watch", dir.path(), "--scan", "50"}, gate);
  ASSERT_TRUE(watch.WaitFor("watching socket")) << watch.Log();
  EXPECT_TRUE(Contains(watch.Log(), "; files polled every 50 ms (" + std::string(kLimit)))
      << watch.Log();
  yxtest::PublishText(dir / "polled.txt", "x");
  ASSERT_TRUE(watch.WaitFor("appeared dir=(main) polled.txt")) << watch.Log();
  unlink(gate.c_str());
  ASSERT_TRUE(watch.WaitFor("wakes    dir=(main) files on change notices")) << watch.Log();
  yxtest::PublishText(dir / "told.txt", "x");
  ASSERT_TRUE(watch.WaitFor("appeared dir=(main) told.txt")) << watch.Log();
  EXPECT_EQ(watch.Stop(), 143) << watch.Log();
  // Without wakes, by the operator's choice.
  Result off = Yx({"watch", dir.path(), "--no-wake", "--for", "100"});
  EXPECT_EQ(off.exit, 0) << off.output;
  EXPECT_TRUE(Contains(off.output, "; files polled every 50 ms (wakes are off")) << off.output;
}

}  // namespace
