// What the tests of the change wake share on every system: what a wake
// told, and a neighbour that keeps changing a directory.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace yxtest {

// The names a wake's filter was told, the lost changes it heard of, and the
// wake's runs.
struct WakeSeen {
  struct Told {
    int index;
    std::string name;
    bool gone;
    bool operator==(const Told &o) const {
      return index == o.index && name == o.name && gone == o.gone;
    }
  };
  std::vector<Told> told;
  int lost = 0;
  int wakes = 0;
  bool Has(const Told &t) const { return std::find(told.begin(), told.end(), t) != told.end(); }
  bool Named(const std::string &name) const {
    return std::any_of(told.begin(), told.end(), [&](const Told &t) { return t.name == name; });
  }
};

// A thread that writes a file and renames it into `dir`, under a hundred
// names in turn, as fast as it can until it is stopped.
class BusyNeighbour {
 public:
  explicit BusyNeighbour(const TempDir &dir)
      : thread_([this, temp = dir / "n.tmp", base = dir / "n"] {
          for (long i = 0; !stop_; ++i) {
            std::ofstream(temp) << "x";
            std::rename(temp.c_str(), (base + std::to_string(i % 100)).c_str());
            ++changes_;
          }
        }) {}
  ~BusyNeighbour() { Stop(); }
  BusyNeighbour(const BusyNeighbour &) = delete;
  BusyNeighbour &operator=(const BusyNeighbour &) = delete;
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long Changes() const { return changes_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> changes_{0};
  std::thread thread_;
};

}  // namespace yxtest
