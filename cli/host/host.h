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

#include "host/log.h"
#include "rules/options.h"
#include "rules/protocol.h"
#include "system/system.h"
#include "yxcomm.h"
#include "yxcomm_host.h"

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
// Checks every directory of the options (it exists, is a directory the
// process may use, its path fits, the library's probe passes in it), then
// opens the communicator and the socket. Prints the reason on standard
// error and returns kExitNetwork when something fails, else kExitOk.
int StartComm(const char *command, const CommOptions &options, uint32_t socketId);
// What stands in the way of using `path` as a communication directory,
// found without the library; empty when nothing does.
std::string DirProblem(const std::string &path);
// The step of the library's probe that failed, with the system's words
// for its cause; empty when every step passed.
std::string ProbeWords(const YxProbeReport &report);
// The library's probe (create, rename, delete) of `dir` alone, as
// ProbeWords tells it; empty when all pass.
std::string ProbeSteps(const std::string &dir);
// Writing a few kB into a test file in `dir` (the probe's files are empty,
// so a full disk passes it), with the system's words when it fails.
std::string WriteProbe(const std::string &dir);
// Why `dir` cannot be used: DirProblem, and when it finds nothing,
// ProbeSteps, then WriteProbe. Empty when all pass.
std::string DirFailure(const std::string &dir);
// The longest directory path in which every name of the exchange fits the
// library's path (a separator and a response name).
constexpr size_t kDirPathMax = kLibraryPathMax - 1 - kResponseNameMax;
bool OpenSocket(const std::string &name, uint32_t socketId, std::string *error);
YXCOMM Comm();
void CloseComm();

// The path the library has for a directory name ("" for the main one).
std::string DirPath(const std::string &dirName);

// Runs the host loop until `done()` holds, `timeoutMs` passed, or a stop
// signal came. Returns done(). The loop sleeps in between: whatever makes
// `done()` hold from inside the loop (an event, a timer) calls EndTurn, so
// that it is looked at again.
bool RunUntil(const std::function<bool()> &done, uint32_t timeoutMs);

// SIGINT, SIGTERM and SIGHUP end every subcommand: the signal wakes the
// loop (CatchStopRequests), its own loops stop at once, and a wait inside
// the library (a send, an answer, a blocking request) is cut short from the
// loop: `onStop` runs (withdraw what the run left behind, say so) and the
// process ends. A second signal changes nothing: the clean-up of the first
// runs all the same. StopSignal, StopExitStatus and StopSignalName
// (system.h) tell which signal it was.
// `command` names the run in what it says at the end.
void InstallStopSignals(const char *command, std::function<void()> onStop = nullptr);
bool StopRequested();
// Marks a call into the library that may wait: a stop signal during it
// ends the process from the timer.
struct LibraryWait {
  LibraryWait();
  ~LibraryWait();
};

// The line printed for an event: words for people, or one JSON object; of
// its body the first `bodyLimit` bytes (LogRecord::Body).
LogRecord EventRecord(const Event &event, size_t bodyLimit = static_cast<size_t>(-1));
std::string EventLine(const Event &event, bool json);
const char *KindName(int32_t kind);
// The data of an error or SLB event as text (up to its zero byte).
std::string EventText(const Event &event);

}  // namespace yxcli
