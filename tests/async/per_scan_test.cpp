// How many requests one cycle takes in, between real processes: requester
// peers, one in each directory of this process's table, send to its socket
// REQ before it runs a cycle, and this process answers each from its
// callback. The cycles are told apart by their idle events.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "recorder.h"
#include "support.h"
#include "two_process.h"
#include "yxcomm.h"

namespace {

using asynctest::Event;
using asynctest::kWaitMs;
using asynctest::Rec;
namespace fs = std::filesystem;

struct Intake {
  const char *name;
  const char *perScan;  // MessagesPerScan's value; null: the key absent
  int dirs;             // the main directory and dirs - 1 table directories
  // The main directory's requester sends again once the first cycle has
  // answered it, before the second cycle runs.
  bool mainAgain;
  // The directories each cycle takes in, in order ("M" the main one).
  std::vector<std::vector<std::string>> cycles;
};
void PrintTo(const Intake &c, std::ostream *os) { *os << c.name; }

class PerScan : public asynctest::TwoProcesses, public ::testing::WithParamInterface<Intake> {
 protected:
  std::string PeerLogs() {
    std::string all;
    for (int i = 0; i < GetParam().dirs; ++i) {
      const std::string path = logs / ("peer" + std::to_string(i) + ".log");
      if (yxtest::Exists(path)) all += yxtest::ReadText(path);
    }
    return all;
  }
};

std::string DirLabel(const Event &e) { return e.dirName.empty() ? "M" : e.dirName; }

TEST_P(PerScan, ACycleTakesInUpToItsCountInTurnOverTheDirectories) {
  const Intake c = GetParam();
  Rec() = asynctest::Recorder{};
  std::vector<std::string> dirs{dir.path()};
  DirTable table;
  for (int d = 1; d < c.dirs; ++d) {
    dirs.push_back(dir / ("t" + std::to_string(d)));
    ASSERT_TRUE(fs::create_directory(dirs.back()));
    table.push_back({"T" + std::to_string(d), dirs.back()});
  }
  std::vector<yxtest::Child> peers;
  for (int d = 0; d < c.dirs; ++d)
    peers.push_back(yxtest::Child::Start(
        YXPEER,
        {"request", dirs[size_t(d)], "P" + std::to_string(d), "REQ", d == 0 && c.mainAgain ? "2" : "1",
         "30000", "tag" + std::to_string(d), "--timeout", "60000"},
        {}, logs / ("peer" + std::to_string(d) + ".log")));
  // Every request waits in its mailbox before this process's first cycle.
  ASSERT_TRUE(yxtest::WaitUntil(
      [&] {
        for (const std::string &d : dirs)
          if (!yxtest::Exists(d + "/REQ")) return false;
        return true;
      },
      kWaitMs))
      << PeerLogs();
  OpenRequester("MessageScanTime=20" + (c.perScan == nullptr ? std::string()
                                                              : std::string(";MessagesPerScan=") + c.perScan),
                table);
  Rec().hook = [this](const Event &e) {
    if (e.kind != CE_REQUEST) return;
    const std::string body = e.data + "|1";
    YxCommSendAnswer(comm, e.dirName.empty() ? nullptr : e.dirName.c_str(), "", e.requestId, 1,
                     body.data(), int32_t(body.size()));
  };
  size_t want = 0;
  for (const auto &cycle : c.cycles) want += cycle.size();
  ASSERT_TRUE(Until([&] { return Rec().Count(CE_REQUEST) >= c.cycles[0].size(); })) << PeerLogs();
  if (c.mainAgain) {
    ASSERT_TRUE(yxtest::WaitUntil([&] { return yxtest::Exists(dir / "REQ"); }, kWaitMs))
        << PeerLogs();
  }
  ASSERT_TRUE(Until([&] { return Rec().Count(CE_REQUEST) >= want; }))
      << Rec().Count(CE_REQUEST) << " of " << want << "\n" << PeerLogs();
  Rec().hook = nullptr;

  std::map<int, std::vector<std::string>> byCycle;
  for (const Event &e : Rec().OfKind(CE_REQUEST)) byCycle[e.cycle].push_back(DirLabel(e));
  std::vector<std::vector<std::string>> got;
  for (const auto &[cycle, taken] : byCycle) got.push_back(taken);
  EXPECT_EQ(got, c.cycles);
  // Each requester had its answers, and nothing else.
  for (int d = 0; d < c.dirs; ++d) {
    EXPECT_EQ(peers[size_t(d)].Wait(kWaitMs), 0);
    const std::string n = d == 0 && c.mainAgain ? "2" : "1";
    const std::string log = yxtest::ReadText(logs / ("peer" + std::to_string(d) + ".log"));
    EXPECT_NE(log.find("DONE sent=" + n + " ok=" + n + " wrong=0 err=0 bad=0"), std::string::npos)
        << log;
  }
}

std::vector<std::string> Table(int from, int to) {
  std::vector<std::string> names;
  for (int i = from; i <= to; ++i) names.push_back("T" + std::to_string(i));
  return names;
}
std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PerScan,
    ::testing::Values(
        Intake{"KeyAbsentOnePerCycle", nullptr, 3, false, {{"M"}, {"T1"}, {"T2"}}},
        Intake{"OnePerCycle", "1", 3, true, {{"M"}, {"T1"}, {"T2"}, {"M"}}},
        // The second cycle starts after the last directory the first took
        // from: the main directory's new request waits for its turn.
        Intake{"FivePerCycleInTurn",
               "5",
               17,
               true,
               {With({"M"}, Table(1, 4)), Table(5, 9), Table(10, 14), With(Table(15, 16), {"M"})}},
        Intake{"OnePerDirectoryHoweverMany", "64", 17, false, {With({"M"}, Table(1, 16))}}),
    [](const ::testing::TestParamInfo<Intake> &i) { return std::string(i.param.name); });

}  // namespace
