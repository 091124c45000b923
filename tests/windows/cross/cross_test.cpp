// A Linux host and a Windows host, each with its own build of the library,
// exchange requests and answers through one directory: the Linux peer
// runs natively, the Windows one under Wine, where the directory is the
// same one seen through drive Z:.
#include <gtest/gtest.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

struct Case {
  const char *name;
  bool linuxRequests;  // else Windows requests and Linux serves
  const char *what;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

std::string WindowsPath(const std::string &path) {
  std::string p = "Z:" + path;
  for (char &c : p)
    if (c == '/') c = '\\';
  return p;
}

class Cross : public ::testing::TestWithParam<Case> {};

yxtest::Child StartPeer(bool windows, const std::vector<std::string> &args, const std::string &log,
                        const std::map<std::string, std::string> &env = {}) {
  if (!windows) return yxtest::Child::Start(YXWIN_LINUX_PEER, args, env, log);
  std::vector<std::string> wineArgs{YXWIN_WINDOWS_PEER};
  wineArgs.insert(wineArgs.end(), args.begin(), args.end());
  return yxtest::Child::Start(YXWIN_WINE_RUN, wineArgs, env, log);
}

TEST_P(Cross, RequestAnsweredThroughOneDirectory) {
  const Case c = GetParam();
  yxtest::TempDir dir;
  // Bytes of every value, line ends and zeros included: the fetch must be
  // binary-exact between the two.
  std::vector<uint8_t> served;
  for (int i = 0; i < 3000; ++i) served.push_back(uint8_t((i * 7) ^ (i >> 3)));
  yxtest::WriteBytes(dir / "served.bin", served);

  const bool serverOnWindows = c.linuxRequests;
  const std::string serverDir = serverOnWindows ? WindowsPath(dir.path()) : dir.path();
  const std::string clientDir = serverOnWindows ? dir.path() : WindowsPath(dir.path());
  const std::string stop = dir / "stop.flag";
  const std::string stopArg = serverOnWindows ? WindowsPath(stop) : stop;
  yxtest::TempDir logs;
  const std::string serverLog = logs / "server.log", clientLog = logs / "client.log";

  yxtest::Child server = StartPeer(serverOnWindows, {"serve", serverDir, "SERVER", stopArg}, serverLog);
  yxtest::Child client =
      StartPeer(!serverOnWindows, {"ask", clientDir, "CLIENT", "SERVER", c.what}, clientLog);
  const int clientCode = client.Wait(120000);
  yxtest::WriteText(stop, "stop");
  const int serverCode = server.Wait(60000);

  EXPECT_EQ(clientCode, 0) << yxtest::ReadText(clientLog);
  EXPECT_EQ(serverCode, 0) << yxtest::ReadText(serverLog);
  if (std::string(c.what) == "fetch") {
    ASSERT_TRUE(yxtest::Exists(dir / "fetched.bin"));
    EXPECT_EQ(yxtest::ReadBytes(dir / "fetched.bin"), served);
  }
  // Nothing of the exchange is left behind: no request, part or claim.
  for (const std::string &name : yxtest::ListDir(dir.path()))
    EXPECT_TRUE(name == "served.bin" || name == "fetched.bin" || name == "stop.flag") << name;
}

INSTANTIATE_TEST_SUITE_P(
    LinuxAndWindows, Cross,
    ::testing::Values(Case{"LinuxRequestsOnePart", true, "one"},
                      Case{"LinuxRequestsThreeParts", true, "three"},
                      Case{"LinuxFetchesAFile", true, "fetch"},
                      Case{"WindowsRequestsOnePart", false, "one"},
                      Case{"WindowsRequestsThreeParts", false, "three"},
                      Case{"WindowsFetchesAFile", false, "fetch"}),
    [](const ::testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

#ifdef YXWIN_WINDOWS32_PEER
// The 64-bit DLL's host beside a 32-bit one and a Linux one, all three in
// one directory: each serves its own socket while the others request from
// it, one request at a time (a target's mailbox holds one request).
TEST(ThreeHosts, SixtyFourBitWithThirtyTwoBitAndLinuxThroughOneDirectory) {
  enum Host { kLinux, kWin64, kWin32 };
  const auto start = [](Host h, const std::vector<std::string> &args, const std::string &log) {
    if (h == kLinux) return yxtest::Child::Start(YXWIN_LINUX_PEER, args, {}, log);
    std::vector<std::string> wineArgs{h == kWin64 ? YXWIN_WINDOWS_PEER : YXWIN_WINDOWS32_PEER};
    wineArgs.insert(wineArgs.end(), args.begin(), args.end());
    return yxtest::Child::Start(YXWIN_WINE_RUN, wineArgs, {}, log);
  };
  const char *names[] = {"LX", "W64", "W32"};  // socket names have at most 6 characters
  yxtest::TempDir dir, logs;
  std::vector<uint8_t> served;
  for (int i = 0; i < 5000; ++i) served.push_back(uint8_t((i * 13) ^ (i >> 5)));
  yxtest::WriteBytes(dir / "served.bin", served);
  const std::string stop = dir / "stop.flag";
  const auto path = [&](Host h, const std::string &p) { return h == kLinux ? p : WindowsPath(p); };

  std::vector<yxtest::Child> servers;
  for (Host h : {kLinux, kWin64, kWin32})
    servers.push_back(start(h, {"serve", path(h, dir.path()), std::string("S") + names[h], path(h, stop)},
                            logs / (std::string("serve-") + names[h] + ".log")));

  struct Exchange {
    Host from, to;
    const char *what;
  };
  const Exchange exchanges[] = {{kWin64, kLinux, "three"}, {kWin64, kWin32, "three"},
                                {kLinux, kWin64, "three"}, {kWin32, kWin64, "three"},
                                {kWin64, kWin32, "fetch"}, {kWin32, kWin64, "fetch"}};
  for (const Exchange &x : exchanges) {
    const std::string label = std::string(names[x.from]) + "-" + x.what + "-" + names[x.to];
    const std::string log = logs / (label + ".log");
    yxtest::Child client = start(x.from,
                                 {"ask", path(x.from, dir.path()), std::string("R") + names[x.from],
                                  std::string("S") + names[x.to], x.what},
                                 log);
    EXPECT_EQ(client.Wait(120000), 0) << label << "\n" << yxtest::ReadText(log);
    if (std::string(x.what) == "fetch") {
      EXPECT_EQ(yxtest::ReadBytes(dir / "fetched.bin"), served) << label;
      std::remove((dir / "fetched.bin").c_str());
    }
  }
  yxtest::WriteText(stop, "stop");
  for (Host h : {kLinux, kWin64, kWin32})
    EXPECT_EQ(servers[h].Wait(60000), 0)
        << names[h] << "\n" << yxtest::ReadText(logs / (std::string("serve-") + names[h] + ".log"));
  for (const std::string &name : yxtest::ListDir(dir.path()))
    EXPECT_TRUE(name == "served.bin" || name == "stop.flag") << name;
}
#endif
// A Linux peer writes its answer where it stands (created under its name,
// filled 50 ms later) to a Windows requester polling every 20 ms: the claim
// that takes the file still empty waits for its bytes, and the answer
// arrives whole.
TEST(CrossInPlace, AnAnswerWrittenInPlaceReachesAWindowsRequester) {
  yxtest::TempDir dir, logs;
  const std::string stop = dir / "stop.flag";
  const std::map<std::string, std::string> env = {{"YXPEER_INPLACE", "1"}, {"YXPEER_TIMEOUT", "5000"}};
  yxtest::Child server = StartPeer(false, {"serve", dir.path(), "SERVER", stop}, logs / "server.log", env);
  for (int round = 0; round < 3; ++round) {
    yxtest::Child client = StartPeer(true, {"ask", WindowsPath(dir.path()), "CLIENT", "SERVER", "one"},
                                     logs / "client.log", env);
    EXPECT_EQ(client.Wait(120000), 0) << "round " << round << "\n" << yxtest::ReadText(logs / "client.log");
  }
  yxtest::WriteText(stop, "stop");
  EXPECT_EQ(server.Wait(60000), 0) << yxtest::ReadText(logs / "server.log");
  EXPECT_EQ(yxtest::ListDir(dir.path()), std::vector<std::string>{"stop.flag"});
}

// The same writer against a Windows host's blocking request, which polls
// every 20 ms from its wait: a claim that takes the file still empty holds
// it until its bytes are in, and every answer arrives whole.
TEST(CrossInPlace, AnAnswerWrittenInPlaceReachesABlockingWindowsRequester) {
  yxtest::TempDir dir, logs;
  const std::string stop = dir / "stop.flag";
  const std::map<std::string, std::string> env = {
      {"YXPEER_INPLACE", "1"}, {"YXPEER_BLOCKING", "1"}, {"YXPEER_COUNT", "8"}};
  yxtest::Child server = StartPeer(false, {"serve", dir.path(), "SERVER", stop}, logs / "server.log", env);
  yxtest::Child client = StartPeer(true, {"ask", WindowsPath(dir.path()), "CLIENT", "SERVER", "many"},
                                   logs / "client.log", env);
  EXPECT_EQ(client.Wait(120000), 0) << yxtest::ReadText(logs / "client.log");
  yxtest::WriteText(stop, "stop");
  EXPECT_EQ(server.Wait(60000), 0) << yxtest::ReadText(logs / "server.log");
  EXPECT_EQ(yxtest::ListDir(dir.path()), std::vector<std::string>{"stop.flag"});
}

// A Windows server and a Linux server of one socket in one directory share
// its requests, which a Linux requester sends one after another, so that
// both servers go for every mailbox: each request is taken in by one
// server only (the servers' counts add up to the requests sent) and
// answered once, with its own answer, and nothing is left over. (Senders
// to one socket at once may replace each other's mailbox, as the protocol
// has it; one sender keeps that out of the count.)
TEST(CrossServers, AWindowsAndALinuxServerOfOneSocketTakeEachRequestOnce) {
  yxtest::TempDir dir, logs;
  const std::string stop = dir / "stop.flag";
  constexpr int kRequests = 300;
  const char *serverLogs[] = {"serve-w.log", "serve-l.log"};
  std::vector<yxtest::Child> servers;
  for (bool windows : {true, false}) {
    const std::string ready = logs / (windows ? "ready-w" : "ready-l");
    servers.push_back(StartPeer(windows,
                                {"serve", windows ? WindowsPath(dir.path()) : dir.path(), "SERVER",
                                 windows ? WindowsPath(stop) : stop},
                                logs / serverLogs[windows ? 0 : 1],
                                {{"YXPEER_READY", windows ? WindowsPath(ready) : ready},
                                 {"YXPEER_SCAN", "5"}}));
  }
  for (const char *ready : {"ready-w", "ready-l"})
    ASSERT_TRUE(yxtest::WaitUntil([&] { return yxtest::Exists(logs / ready); }, 60000)) << ready;
  yxtest::Child requester =
      StartPeer(false, {"ask", dir.path(), "CLIENT", "SERVER", "many"}, logs / "client.log",
                {{"YXPEER_COUNT", std::to_string(kRequests)}, {"YXPEER_SCAN", "5"}});
  EXPECT_EQ(requester.Wait(120000), 0) << yxtest::ReadText(logs / "client.log");
  yxtest::WriteText(stop, "stop");
  long served = 0;
  for (size_t s = 0; s < servers.size(); ++s) {
    const std::string path = logs / serverLogs[s];
    EXPECT_EQ(servers[s].Wait(60000), 0) << yxtest::ReadText(path);
    // Wine hands on a program's output a little after the program ended.
    EXPECT_TRUE(yxtest::WaitUntil(
        [&] { return yxtest::ReadText(path).find("served ") != std::string::npos; }, 10000));
    const std::string log = yxtest::ReadText(path);
    const size_t at = log.find("served ");
    const long n = at == std::string::npos ? 0 : std::atol(log.c_str() + at + 7);
    std::printf("%s server took in %ld\n", s == 0 ? "Windows" : "Linux", n);
    served += n;
  }
  EXPECT_EQ(served, kRequests);
  EXPECT_EQ(yxtest::ListDir(dir.path()), std::vector<std::string>{"stop.flag"});
}

// Two Windows and two Linux hosts probe one healthy directory over and over
// at the same moment: no probe fails another, and nothing is left.
TEST(CrossProbe, ProbesOfOneDirectoryAtOnceFromBothSystemsAllPass) {
  yxtest::TempDir dir, flags, logs;
  const std::string go = flags / "go";
  std::vector<yxtest::Child> probes;
  for (int i = 0; i < 4; ++i) {
    const bool windows = i < 2;
    const std::string ready = flags / ("ready" + std::to_string(i));
    const auto path = [&](const std::string &p) { return windows ? WindowsPath(p) : p; };
    probes.push_back(StartPeer(windows, {"check", path(dir.path()), "400", path(ready), path(go)},
                               logs / ("probe" + std::to_string(i) + ".log")));
  }
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(yxtest::WaitUntil(
        [&] { return yxtest::Exists(flags / ("ready" + std::to_string(i))); }, 60000));
  yxtest::WriteText(go, "go");
  for (int i = 0; i < 4; ++i) {
    const std::string log = logs / ("probe" + std::to_string(i) + ".log");
    EXPECT_EQ(probes[size_t(i)].Wait(120000), 0) << (i < 2 ? "Windows" : "Linux") << " prober "
                                                 << i << "\n" << yxtest::ReadText(log);
  }
  EXPECT_EQ(yxtest::ListDir(dir.path()), std::vector<std::string>{});
}

// With wakes on both sides and a scan period of 5 s, the median of a few
// exchanges between the two hosts stays far inside half a period: the wake,
// not the timer, moved them. Prints the figures of a longer run for the
// performance notes when YXPEER_COUNT is set.
class CrossWake : public ::testing::TestWithParam<bool> {
 protected:
  static constexpr int kScanMs = 5000;
  std::map<std::string, std::string> Env(int count, const std::string &ready = "") {
    return {{"YXPEER_SCAN", std::to_string(kScanMs)}, {"YXPEER_WAKE", "1"},
            {"YXPEER_COUNT", std::to_string(count)}, {"YXPEER_READY", ready}};
  }
  // The median round trip a "many" client reported, in microseconds.
  static double Median(const std::string &log) {
    const size_t at = log.find("median_us=");
    return at == std::string::npos ? -1 : std::atof(log.c_str() + at + 10);
  }
  static bool ServerReady(const std::string &readyFile) {
    return yxtest::WaitUntil([&] { return yxtest::Exists(readyFile); }, 60000);
  }
};

TEST_P(CrossWake, ExchangesRunWellInsideOneScanPeriod) {
  const bool linuxRequests = GetParam();
  yxtest::TempDir dir, logs;
  const bool serverOnWindows = linuxRequests;
  auto path = [&](bool windows, const std::string &p) { return windows ? WindowsPath(p) : p; };
  const std::string stop = dir / "stop.flag";
  const std::string serverLog = logs / "server.log", clientLog = logs / "client.log";
  const char *count = std::getenv("YXPEER_COUNT");
  const int n = count != nullptr ? std::atoi(count) : 5;
  const std::string ready = logs / "ready.flag";
  yxtest::Child server = StartPeer(serverOnWindows,
                                   {"serve", path(serverOnWindows, dir.path()), "SERVER",
                                    path(serverOnWindows, stop)},
                                   serverLog, Env(n, path(serverOnWindows, ready)));
  ASSERT_TRUE(ServerReady(ready));
  yxtest::Child client = StartPeer(!serverOnWindows,
                                   {"ask", path(!serverOnWindows, dir.path()), "CLIENT",
                                    "SERVER", "many"},
                                   clientLog, Env(n));
  const int clientCode = client.Wait(120000);
  yxtest::WriteText(stop, "stop");
  EXPECT_EQ(server.Wait(60000), 0) << yxtest::ReadText(serverLog);
  const std::string log = yxtest::ReadText(clientLog);
  ASSERT_EQ(clientCode, 0) << log;
  const double median = Median(log);
  EXPECT_GT(median, 0) << log;
  EXPECT_LT(median, kScanMs * 1000.0 / 2) << log;
  std::printf("%s requests: %s", linuxRequests ? "Linux" : "Windows",
              log.substr(log.find("RESULT")).c_str());
}

INSTANTIATE_TEST_SUITE_P(LinuxAndWindows, CrossWake, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &p) {
                           return std::string(p.param ? "LinuxRequests" : "WindowsRequests");
                         });

// A Linux process removes the directory a Windows host watches and makes it
// again: the host's watch goes and comes back by itself, and the exchanges
// after it still run at the speed of the change.
TEST(CrossWakeDirectory, RemovedAndMadeAgainUnderAWindowsHost) {
  constexpr int kScanMs = 5000;
  yxtest::TempDir base, logs;
  const std::string dir = base / "shared";
  std::filesystem::create_directory(dir);
  const std::string stop = base / "stop.flag";
  const std::string serverLog = logs / "server.log", clientLog = logs / "client.log";
  const std::string ready = logs / "ready.flag";
  const std::map<std::string, std::string> env{{"YXPEER_SCAN", std::to_string(kScanMs)},
                                               {"YXPEER_WAKE", "1"},
                                               {"YXPEER_COUNT", "3"}};
  std::map<std::string, std::string> serverEnv = env;
  serverEnv["YXPEER_READY"] = WindowsPath(ready);
  yxtest::Child server =
      StartPeer(true, {"serve", WindowsPath(dir), "SERVER", WindowsPath(stop)}, serverLog, serverEnv);
  ASSERT_TRUE(yxtest::WaitUntil([&] { return yxtest::Exists(ready); }, 60000));
  std::filesystem::remove_all(dir);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::filesystem::create_directory(dir);
  // The host's watcher notices within a second, its timer's next cycle sets
  // the watch again. A loaded machine may take a cycle or two more: the
  // exchanges are tried again until they run at the change's speed, for
  // four more periods; a watch that never comes back keeps them at the
  // timer's pace.
  std::this_thread::sleep_for(std::chrono::milliseconds(kScanMs + 1500));
  const auto lastTry = std::chrono::steady_clock::now() + std::chrono::milliseconds(4 * kScanMs);
  int clientCode = -1;
  double medianUs = -1;
  std::string log;
  do {
    yxtest::Child client =
        StartPeer(false, {"ask", dir, "CLIENT", "SERVER", "many"}, clientLog, env);
    clientCode = client.Wait(120000);
    log = yxtest::ReadText(clientLog);
    const size_t at = log.find("median_us=");
    medianUs = clientCode == 0 && at != std::string::npos ? std::atof(log.c_str() + at + 10) : -1;
  } while (medianUs >= kScanMs * 1000.0 / 2 && std::chrono::steady_clock::now() < lastTry);
  yxtest::WriteText(stop, "stop");
  EXPECT_EQ(server.Wait(60000), 0) << yxtest::ReadText(serverLog);
  ASSERT_EQ(clientCode, 0) << log;
  ASSERT_GE(medianUs, 0) << log;
  EXPECT_LT(medianUs, kScanMs * 1000.0 / 2) << log;
}

// A Wine prefix of its own, made fresh by `wineboot -i` as a user's first
// one is (nothing in it set for the tests), whose processes it ends when it
// goes.
class FreshPrefix {
 public:
  explicit FreshPrefix(const std::string &path) : path_(path) {}
  ~FreshPrefix() { Wine("wineserver -k", 30000); }
  // Runs `command` (wineboot, wineserver) in the prefix; its exit status.
  int Wine(const std::string &command, uint32_t ms) {
    yxtest::Child c = yxtest::Child::Start("/bin/sh", {"-c", "exec " + command}, Env(), log_);
    return c.Wait(ms);
  }
  // The settings a program of the build is run with in this prefix.
  std::map<std::string, std::string> Env() const {
    return {{"WINEPREFIX", path_}, {"YXCOMM_WINEPREFIX", path_}, {"WINEDEBUG", "-all"},
            {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
  }
  std::string Log() const { return yxtest::Exists(log_) ? yxtest::ReadText(log_) : ""; }

 private:
  std::string path_;
  std::string log_ = path_ + ".log";
};

// A response part written beside the directory's files and renamed into
// place, as a peer publishes one.
void PublishResponse(const std::string &dir, int32_t id, uint16_t code, const std::string &body) {
  std::vector<uint8_t> part;
  for (int i = 0; i < 4; ++i) part.push_back(uint8_t(uint32_t(id) >> (8 * i)));
  part.insert(part.end(), {0xFF, 0xFF});  // the final part
  const char sender[16] = "SERVER";
  part.insert(part.end(), sender, sender + 16);
  part.insert(part.end(), {uint8_t(code), uint8_t(code >> 8)});
  part.insert(part.end(), body.begin(), body.end());
  yxtest::WriteBytes(dir + "/part.tmp", part);
  char name[16];
  std::snprintf(name, sizeof name, "%08ld.rsp", long(id));
  std::filesystem::rename(dir + "/part.tmp", dir + "/" + name);
}

// The blocking requests of a Windows host in a prefix made just before,
// against a Linux server that only polls, each with a deadline: the first
// of the prefix ends with its answer as the later ones do; so does one
// whose part lies there before its first tick comes, late for a zero
// timeout; and with no display at all the request fails at once, saying
// that no wait could be made.
TEST(CrossFreshPrefix, EveryBlockingRequestOfANewPrefixEnds) {
  yxtest::TempDir dir, logs, prefixes;
  FreshPrefix prefix(prefixes / "prefix");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(prefix.Wine("wineboot -i", 180000), 0) << prefix.Log();
  std::printf("prefix made in %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  const std::string stop = dir / "stop.flag", ready = logs / "ready.flag";
  yxtest::Child server = StartPeer(false, {"serve", dir.path(), "SERVER", stop}, logs / "server.log",
                                   {{"YXPEER_SCAN", "20"}, {"YXPEER_READY", ready}});
  ASSERT_TRUE(yxtest::WaitUntil([&] { return yxtest::Exists(ready); }, 60000));

  auto ask = [&](const std::string &label, const std::string &peer,
                 std::map<std::string, std::string> env) {
    for (const auto &kv : prefix.Env()) env.insert(kv);
    env.insert({{"YXPEER_BLOCKING", "1"}, {"YXPEER_COUNT", "1"}, {"YXPEER_SCAN", "20"}});
    const std::string log = logs / (label + ".log");
    const auto t0 = std::chrono::steady_clock::now();
    yxtest::Child client =
        StartPeer(true, {"ask", WindowsPath(dir.path()), "CLIENT", peer, "many"}, log, env);
    const int code = client.Wait(30000);
    std::printf("%s: exit %d after %.2f s\n", label.c_str(), code,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return std::make_pair(code, yxtest::ReadText(log));
  };
  for (const char *run : {"first", "second", "third"}) {
    const auto [code, log] = ask(run, "SERVER", {{"YXPEER_BLOCKING_TIMEOUT", "8000"}});
    EXPECT_EQ(code, 0) << run << "\n" << log;
  }
  yxtest::WriteText(stop, "stop");
  EXPECT_EQ(server.Wait(60000), 0) << yxtest::ReadText(logs / "server.log");

  PublishResponse(dir.path(), 777, 7, "echo:from CLIENT");
  {
    const auto [code, log] = ask("late tick", "NOBODY",
                                 {{"YXPEER_BLOCKING_TIMEOUT", "0"}, {"YXPEER_FIRST_ID", "777"}});
    EXPECT_EQ(code, 0) << "a part that was there waited behind a question\n" << log;
  }
  EXPECT_FALSE(yxtest::Exists(dir / "00000777.rsp"));

  // Wine's desktop takes the display of the process that starts it.
  ASSERT_EQ(prefix.Wine("wineserver -k", 30000), 0) << prefix.Log();
  const auto [code, log] = ask("no display", "NOBODY",
                               {{"YXPEER_BLOCKING_TIMEOUT", "8000"}, {"DISPLAY", ""}});
  EXPECT_NE(code, 0) << log;
  EXPECT_NE(log.find("COMMERR:No wait window"), std::string::npos) << log;
}

}  // namespace
