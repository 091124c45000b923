// A Linux host and a Windows host, each with its own build of the library,
// exchange requests and answers through one directory: the Linux peer
// runs natively, the Windows one under Wine, where the directory is the
// same one seen through drive Z:.
#include <gtest/gtest.h>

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

}  // namespace
