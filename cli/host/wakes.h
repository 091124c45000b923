// How the changes of each communication directory reach this process, and
// the line that says so when a directory falls back to polling (a host that
// believes it is woken at once and is polled at --scan answers hundreds of
// times slower than its operator expects).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/log.h"

namespace yxcli {

// Why a directory in `state` (YX_WATCH_* of yxcomm_host.h) is polled, in
// words; empty when its changes are told (YX_WATCH_HELD).
std::string PolledBecause(int32_t state);

// One line: "wakes    dir=NAME on change notices" or "wakes    dir=NAME
// polled every MS ms: WHY"; `what` says whose wakes they are ("" for the
// library's request intake, "files " for watch's listing).
LogRecord WakeRecord(const std::optional<std::string> &dirName, const std::string &what,
                     int32_t state, uint32_t scanMs, const std::string &why);

// The library's wakes for each directory of the socket, as YxHostWatchState
// tells them. Look() logs a line for every directory whose state changed
// since the last look; the first look logs only the directories that are
// polled although wakes are on.
class LibraryWakes {
 public:
  // `dirs`: the further directories' names (the main one comes first).
  // `log` writes a line.
  LibraryWakes(const std::vector<std::string> &dirs, bool wakeOn, uint32_t scanMs,
               std::function<void(const LogRecord &)> log);
  void Look();

 private:
  struct Dir {
    std::optional<std::string> name;
    int32_t state;
  };
  std::vector<Dir> dirs_;
  bool wakeOn_;
  uint32_t scanMs_;
  std::function<void(const LogRecord &)> log_;
  bool first_ = true;
};

}  // namespace yxcli
