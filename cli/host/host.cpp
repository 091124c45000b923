/*
 * Turns the library's callbacks into events for one replaceable sink and runs the host loop around
 * them. StartComm checks the directories, makes the communicator, has the library probe them and
 * opens the socket; from then on OnEvent copies what arrives and hands it to the sink, while
 * callers wait in RunUntil. A stop signal reaches ActOnStop from the loop, and the LibraryWait
 * depth decides whether the turn or the whole process ends. Communicator, sink and stop state are
 * plain globals without a lock. OpenComm has to come before OpenSocket and DirPath, which pass on
 * the communicator it made.
 */
#include "host/host.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rules/text.h"
#include "system/system.h"
#include "yxcomm_host.h"

namespace yxcli {

namespace {

YXCOMM g_comm = nullptr;
EventSink g_sink;
// Counts the LibraryWait objects alive, so that the end of an inner wait does not hide an outer
// one.
int g_libraryDepth = 0;
std::function<void()> g_onStop;
std::string g_command;

void YXAPI OnEvent(int32_t kind, const CommEvent *event) {
  // Without a sink the event is dropped, not kept for later, so a sink must be set before the
  // events that matter.
  if (!event || !g_sink) return;
  Event copy = CopyEvent(kind, *event);
  // The sink may replace itself while it runs: keep it alive for the call.
  EventSink sink = g_sink;
  sink(copy);
}

// Runs from the loop, in the command's own loops and inside every wait of
// the library (they dispatch the thread's loop too): there, the only place
// a stop can end such a wait, it cleans up and ends the process; elsewhere
// it ends the loop's turn, so the command sees the stop.
// A wake without a stop (a reopen request) ends the turn too, outside the
// library, so that the command looks at it now.
void ActOnStop() {
  if (!StopSignal() || g_libraryDepth == 0) {
    if (g_libraryDepth == 0) EndTurn();
    return;
  }
  // With the depth at zero, a turn of the loop that `g_onStop` runs itself takes the early return
  // above instead of starting the clean-up again.
  g_libraryDepth = 0;
  if (g_onStop) g_onStop();
  EndOutput(g_command.c_str());
  std::fflush(stderr);
  CleanUpDone();
  // _Exit runs no destructors and no atexit handlers, so everything that must still happen stands
  // before it.
  std::_Exit(StopExitStatus());
}

}  // namespace

Event CopyEvent(int32_t kind, const CommEvent &e) {
  Event out;
  out.kind = kind;
  out.socketId = e.socketId;
  out.socketName = e.socketName ? e.socketName : "";
  out.requestId = e.requestId;
  // An idle event with an empty name counts as having none; for the other kinds an empty but
  // non-null name stays a present, empty string.
  if (e.dirName && (kind != CE_IDLE || e.dirName[0])) out.dirName = std::string(e.dirName);
  out.peerName = e.peerName ? e.peerName : "";
  out.code = e.code;
  if (e.data && e.length > 0) {
    const uint8_t *p = static_cast<const uint8_t *>(e.data);
    out.data.assign(p, p + e.length);
  }
  out.lastPart = e.lastPart;
  return out;
}

EventSink SetEventSink(EventSink sink) {
  // The caller can put the old sink back by passing the returned one in again.
  EventSink old = std::move(g_sink);
  g_sink = std::move(sink);
  return old;
}

// When a directory is refused the communicator already exists and stays in `g_comm`; the caller
// has to call CloseComm, as StartComm does through `fail`.
bool OpenComm(const CommOptions &options, std::string *error) {
  std::string config;
  if (!BuildConfig(options, &config, error)) return false;
  g_comm = YxCommCreate(0, config.c_str());
  if (!g_comm) {
    *error = "the library could not make a communicator";
    return false;
  }
  for (auto &d : options.dirs) {
    if (!YxCommAddCommDir(g_comm, d.first.c_str(), d.second.c_str())) {
      *error = "the library refused the directory " + d.first + "=" + d.second +
               " (at most 16 entries, names of at most " + std::to_string(kDirNameMax) +
               " and paths of at most " + std::to_string(kLibraryPathMax) + " characters)";
      return false;
    }
  }
  return true;
}

bool OpenSocket(const std::string &name, uint32_t socketId, std::string *error) {
  if (!YxCommCreateSocket(g_comm, socketId, name.c_str(), OnEvent)) {
    *error = "the library could not open the socket " + name + " (no scan timer)";
    return false;
  }
  return true;
}

YXCOMM Comm() { return g_comm; }

void CloseComm() {
  if (g_comm) YxCommDestroy(g_comm);
  g_comm = nullptr;
  // An event that still comes after closing finds no sink and is dropped.
  g_sink = nullptr;
}

std::string DirPath(const std::string &dirName) {
  char buf[300];
  // Zeroing the buffer, and the last byte again after the call, keeps the result a terminated
  // string whether the library writes nothing or fills it all.
  std::memset(buf, 0, sizeof buf);
  YxCommGetCommDir(g_comm, dirName.empty() ? nullptr : dirName.c_str(), buf, sizeof buf);
  buf[sizeof buf - 1] = 0;
  return buf;
}

// `done` is asked before the first sleep and once more when time or a stop ends the wait, so a
// timeout of 0 still looks and a result that came at the last moment counts.
bool RunUntil(const std::function<bool()> &done, uint32_t timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    auto now = std::chrono::steady_clock::now();
    if (StopRequested() || now >= end) return done();
    // Sleeps until the turn is ended by what `done` waits for (see
    // EndTurn), a stop, or the time.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1;
    // The added 1 rounds up: with 0.4 ms left the cast gives 0, and the loop sleeps 1 ms instead
    // of spinning. A wait above 0x7fffffff ms is cut to that, and the next pass sleeps for the
    // rest.
    RunLoopFor(static_cast<uint32_t>(std::min<long long>(left, 0x7fffffff)));
  }
  return true;
}

void InstallStopSignals(const char *command, std::function<void()> onStop) {
  // Name and clean-up are stored before the signals are caught, so ActOnStop finds both at the
  // first stop.
  g_command = command;
  g_onStop = std::move(onStop);
  CatchStopRequests(ActOnStop);
}

bool StopRequested() { return StopSignal() != 0; }

LibraryWait::LibraryWait() { ++g_libraryDepth; }
LibraryWait::~LibraryWait() {
  // Keeps the count from going below zero for an object that was alive when ActOnStop reset it.
  if (g_libraryDepth > 0) --g_libraryDepth;
}

std::string DirProblem(const std::string &path) {
  if (path.empty()) return "the directory path is empty";
  if (path.size() > kDirPathMax)
    return "the path has " + std::to_string(path.size()) + " characters; at most " +
           std::to_string(kDirPathMax) +
           " leave room for the names of the exchange within the library's " +
           std::to_string(kLibraryPathMax);
  if (path.find_first_of("=;") != std::string::npos)
    return "a directory path given to the library cannot hold \"=\" or \";\"";
  FileFacts facts;
  // errno is read right after the failed call, before another call can change it; the same holds
  // for MayWriteIn below.
  if (!LookAt(path, &facts, true)) return std::string("cannot use it: ") + std::strerror(errno);
  if (!facts.directory) return "it is not a directory";
  if (!MayWriteIn(path)) return std::string("cannot read and write in it: ") + std::strerror(errno);
  return "";
}

std::string ProbeWords(const YxProbeReport &report) {
  static const char *const kSteps[] = {"", "creating", "renaming", "deleting"};
  // Also keeps the index inside `kSteps`. A step of 2 gives "renaming a test file failed: " and
  // the cause.
  if (report.step < 1 || report.step > 3) return "";
  return std::string(kSteps[report.step]) + " a test file failed: " + std::strerror(report.cause);
}

std::string ProbeSteps(const std::string &dir) {
  YxProbeReport report;
  return YxHostProbeDirectory(dir.c_str(), &report) ? "" : ProbeWords(report);
}

std::string WriteProbe(const std::string &dir) {
  char name[40];
  std::snprintf(name, sizeof name, "/%08x.tst",
                static_cast<unsigned>(YxHostTickCount() ^ static_cast<unsigned>(ProcessId()) ^ 0x5a5a));
  std::string path = dir + name;
  int fd = CreateNew(path);
  if (fd < 0) return std::string("creating a test file failed: ") + std::strerror(errno);
  // As much as a request of a few hundred bytes: a full disk takes none of it.
  std::vector<uint8_t> bytes(4096, 0);
  // SyncFile runs only after a complete write, so `ok` needs both.
  bool ok = WriteAll(fd, bytes.data(), bytes.size()) && SyncFile(fd);
  int e = errno;
  // The file is closed in either case, but a failed close counts only when writing went well;
  // otherwise the saved errno of the earlier failure is the one told.
  if (!CloseFile(fd) && ok) {
    ok = false;
    e = errno;
  }
  RemoveFile(path);
  return ok ? "" : std::string("writing a test file failed: ") + std::strerror(e);
}

std::string DirFailure(const std::string &dir) {
  // Goes from checks that create nothing to those that write, and stops at the first problem.
  std::string problem = DirProblem(dir);
  if (problem.empty()) problem = ProbeSteps(dir);
  return problem.empty() ? WriteProbe(dir) : problem;
}

int StartComm(const char *command, const CommOptions &o, uint32_t socketId) {
  // The library is given CommDir of --config in place of DIR, when it has one.
  const bool fromConfig = ConfigHasKey(o.rawConfig, "CommDir");
  // The main directory goes in under the empty name, which `label` uses to tell it from the --dir
  // entries.
  std::vector<std::pair<std::string, std::string>> all = {{"", MainDirOf(o)}};
  all.insert(all.end(), o.dirs.begin(), o.dirs.end());
  auto label = [fromConfig](const std::pair<std::string, std::string> &d) {
    if (!d.first.empty()) return "--dir " + d.first + "=" + Quoted(d.second);
    return (fromConfig ? std::string("CommDir of --config, ") : std::string("DIR ")) +
           Quoted(d.second);
  };
  // Works before and after OpenComm, since CloseComm skips a null communicator. It clears the sink
  // too, so a sink set before a failed start is gone.
  auto fail = [&](const std::string &why) {
    std::fprintf(stderr, "yxcomm %s: %s\n", command, why.c_str());
    CloseComm();
    return static_cast<int>(kExitNetwork);
  };
  for (auto &d : all) {
    std::string problem = DirProblem(d.second);
    if (!problem.empty()) return fail(label(d) + ": " + problem);
  }
  std::string error;
  if (!OpenComm(o, &error)) return fail(error);
  YxProbeReport report;
  if (!YxHostCheck(g_comm, &report)) {
    // The reported name is matched to its option so that the message shows what the user typed; a
    // name that matches none falls back to the path in the report.
    for (auto &d : all)
      if (d.first == report.dirName) return fail(label(d) + ": " + ProbeWords(report));
    return fail(Quoted(report.dirPath) + ": " + ProbeWords(report));
  }
  if (!OpenSocket(o.socket, socketId, &error)) return fail(error);
  return kExitOk;
}

const char *KindName(int32_t kind) {
  switch (kind) {
    case CE_REQUEST: return "request";
    case CE_RESPONSE: return "response";
    case CE_ERROR: return "error";
    case CE_SLB: return "slb";
    case CE_IDLE: return "idle";
    default: return "unknown";
  }
}

std::string EventText(const Event &e) {
  size_t n = 0;
  while (n < e.data.size() && e.data[n] != 0) ++n;
  return std::string(reinterpret_cast<const char *>(e.data.data()), n);
}

// The JSON form gets the fields of every kind of event, while the text shows those that matter for
// this one: a null name or an empty text keeps a field out of the text.
LogRecord EventRecord(const Event &e, size_t bodyLimit) {
  const bool exchange = e.kind == CE_REQUEST || e.kind == CE_RESPONSE;
  const bool textData = e.kind == CE_ERROR || e.kind == CE_SLB;
  const bool named = exchange || textData;
  char head[32];
  // Padding to 8 characters lines up the fields that follow, as "idle" gets four more spaces.
  std::snprintf(head, sizeof head, "%-8s", KindName(e.kind));
  LogRecord r(KindName(e.kind), head);
  r.Number("socketId", nullptr, e.socketId);
  r.NameField("socketName", e.socketName, "");
  r.Number("requestId", exchange || e.kind == CE_ERROR ? "id" : nullptr, e.requestId);
  if (named)
    r.Dir(e.dirName);
  else
    r.Put("dirName", e.dirName ? JsonString(*e.dirName) : "null", "");
  const char *peer = exchange ? "from" : e.kind == CE_ERROR ? "peer" : "name";
  if (named)
    r.Name("peerName", peer, e.peerName);
  else
    r.NameField("peerName", e.peerName, "");
  r.Number("code", exchange || e.kind == CE_ERROR ? "code" : nullptr, e.code);
  r.Number("length", exchange ? "length" : nullptr, static_cast<long long>(e.data.size()));
  // For a response, 0 reads " more-follows(0)" and another value such as 5 reads " final(5)".
  r.Put("lastPart", std::to_string(e.lastPart),
        e.kind == CE_RESPONSE ? std::string(" ") + (e.lastPart ? "final" : "more-follows") + "(" +
                                    std::to_string(e.lastPart) + ")"
                              : "");
  if (textData) {
    std::string t = EventText(e);
    r.Put(e.kind == CE_SLB ? "path" : "text", JsonString(t),
          std::string(e.kind == CE_SLB ? " path=" : " ") + Quoted(t));
  } else {
    // `bodyLimit` cuts the body only; the length above stays that of all the data.
    r.Body(e.data.data(), e.data.size(), exchange && !e.data.empty(), bodyLimit);
  }
  return r;
}

std::string EventLine(const Event &e, bool json) { return EventRecord(e).Line(json); }

}  // namespace yxcli
