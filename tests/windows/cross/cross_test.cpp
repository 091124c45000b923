// A Linux host and a Windows host, each with its own build of the library,
// exchange requests and answers through one directory: the Linux peer
// runs natively, the Windows one under Wine, where the directory is the
// same one seen through drive Z:.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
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

yxtest::Child StartPeer(bool windows, const std::vector<std::string> &args, const std::string &log) {
  if (!windows) return yxtest::Child::Start(YXWIN_LINUX_PEER, args, {}, log);
  std::vector<std::string> wineArgs{YXWIN_WINDOWS_PEER};
  wineArgs.insert(wineArgs.end(), args.begin(), args.end());
  return yxtest::Child::Start(YXWIN_WINE_RUN, wineArgs, {}, log);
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
      StartPeer(!serverOnWindows, {"request", clientDir, "CLIENT", "SERVER", c.what}, clientLog);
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
                                 {"request", path(x.from, dir.path()), std::string("R") + names[x.from],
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

}  // namespace
