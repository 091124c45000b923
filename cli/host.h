// The one communicator of this process, its socket and its event delivery.
//
// The library keeps one state per process and calls a plain function, so
// this module holds the sink the current subcommand wants events in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "options.h"
#include "yxcomm.h"

namespace yxcli {

// An event copied out of the callback, where its pointers stop being valid.
struct Event {
  int32_t kind = 0;
  uint32_t socketId = 0;
  std::string socketName;
  int32_t requestId = 0;
  std::optional<std::string> dirName;  // nullopt: the main directory
  std::string peerName;
  int32_t code = 0;
  std::vector<uint8_t> data;
  uint32_t lastPart = 0;
};

Event CopyEvent(int32_t kind, const CommEvent &event);

using EventSink = std::function<void(const Event &)>;
// Replaces the sink; returns the one it replaced.
EventSink SetEventSink(EventSink sink);

// Creates the communicator from the options and adds the --dir entries.
bool OpenComm(const CommOptions &options, std::string *error);
bool OpenSocket(const std::string &name, uint32_t socketId, std::string *error);
YXCOMM Comm();
void CloseComm();

// The path the library has for a directory name ("" for the main one).
std::string DirPath(const std::string &dirName);

// Runs the host loop until `done()` holds, `timeoutMs` passed, or a stop
// signal came. Returns done().
bool RunUntil(const std::function<bool()> &done, uint32_t timeoutMs);

// SIGINT and SIGTERM end the long-running subcommands between events; a
// second signal ends the process at once.
void InstallStopSignals();
bool StopRequested();

// The line printed for an event: words for people, or one JSON object.
std::string EventLine(const Event &event, bool json);
const char *KindName(int32_t kind);
// The data of an error or SLB event as text (up to its zero byte).
std::string EventText(const Event &event);

// Prints a line to standard output and flushes it, so that output read
// through a pipe or a file arrives as it happens.
void PrintLine(const std::string &line);

}  // namespace yxcli
