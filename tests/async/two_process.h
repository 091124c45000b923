// The requester's half of the tests between two real processes: this test
// process opens socket 1 "REQ" over a fresh directory and records every
// event, the peer program is the other side, and its output is kept for the
// failure messages.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "recorder.h"
#include "support.h"
#include "yxcomm.h"

namespace asynctest {

// The longest a step of an exchange between the two processes may take.
constexpr uint32_t kWaitMs = 15000;

class TwoProcesses : public ::testing::Test {
 protected:
  using DirTable = std::vector<std::pair<std::string, std::string>>;

  // Creates the communicator over `dir` with `settings` after its CommDir,
  // names the directories of `table`, and opens the recording socket.
  void OpenRequester(const std::string &settings, const DirTable &table) {
    comm = YxCommCreate(0, ("CommDir=" + dir.path() + ";" + settings).c_str());
    ASSERT_NE(comm, nullptr);
    for (auto &t : table) ASSERT_EQ(YxCommAddCommDir(comm, t.first.c_str(), t.second.c_str()), 1);
    Rec().comm = comm;
    ASSERT_EQ(YxCommCreateSocket(comm, 1, "REQ", RecordEvent), 1);
  }
  void TearDown() override {
    if (comm) YxCommDestroy(comm);
  }
  // Starts the peer program with `args` (its mode first); what it prints goes to PeerLog().
  yxtest::Child StartPeer(const std::vector<std::string> &args) {
    return yxtest::Child::Start(YXPEER, args, {}, logs / "peer.log");
  }
  std::string PeerLog() {
    return yxtest::Exists(logs / "peer.log") ? yxtest::ReadText(logs / "peer.log") : "";
  }
  bool Until(const std::function<bool()> &done, uint32_t ms = kWaitMs) {
    return yxtest::RunLoopUntil(done, ms);
  }

  yxtest::TempDir dir, logs;
  YXCOMM comm = nullptr;
};

}  // namespace asynctest
