/*
 * Keeps the process's one communicator and passes the library's events to whichever sink is set.
 * OpenComm has to come first, since OpenSocket and DirPath work on the communicator it stores;
 * OpenSocket then registers the callback, and RunUntil drives the host loop. An event is copied in
 * the callback before the sink sees it, so a sink may keep it. The stop flag is set by the signal
 * handler and read by the loop. The rest turns events into lines for standard output.
 */
#include "host.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "text.h"
#include "yxcomm_host.h"

namespace yxcli {

namespace {

YXCOMM g_comm = nullptr;
EventSink g_sink;
// This type can be written from a signal handler and read by the loop without a lock.
volatile sig_atomic_t g_stop = 0;

void YXAPI OnEvent(int32_t kind, const CommEvent *event) {
  if (!event || !g_sink) return;
  Event copy = CopyEvent(kind, *event);
  // The sink may replace itself while it runs: keep it alive for the call.
  EventSink sink = g_sink;
  sink(copy);
}

void OnSignal(int) {
  // The second signal, whichever of the two it is, leaves with 130. _exit may be called in a
  // handler, where exit may not; it flushes no stdio buffers and runs no destructors.
  if (g_stop) _exit(130);
  g_stop = 1;
}

}  // namespace

Event CopyEvent(int32_t kind, const CommEvent &e) {
  Event out;
  out.kind = kind;
  out.socketId = e.socketId;
  out.socketName = e.socketName ? e.socketName : "";
  out.requestId = e.requestId;
  // A null name means the main directory. An idle event with an empty name is treated the same
  // way, while for other kinds an empty name stays an empty string, distinct from nullopt.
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
  EventSink old = std::move(g_sink);
  g_sink = std::move(sink);
  return old;
}

bool OpenComm(const CommOptions &options, std::string *error) {
  std::string config;
  if (!BuildConfig(options, &config, error)) return false;
  g_comm = YxCommCreate(0, config.c_str());
  if (!g_comm) {
    *error = "the library could not make a communicator";
    return false;
  }
  for (auto &d : options.dirs) {
    // A refusal returns with g_comm already set and the earlier entries added; the communicator
    // lives on until CloseComm.
    if (!YxCommAddCommDir(g_comm, d.first.c_str(), d.second.c_str())) {
      *error = "the library refused the directory " + d.first + "=" + d.second +
               " (at most 16 entries, names of at most 127 and paths of at most 259 characters)";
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

// The sink is cleared last, so an event raised during the destroy would still reach it. A second
// call finds g_comm null and destroys nothing.
void CloseComm() {
  if (g_comm) YxCommDestroy(g_comm);
  g_comm = nullptr;
  g_sink = nullptr;
}

std::string DirPath(const std::string &dirName) {
  // Paths of up to 259 characters fit with room to spare. The buffer starts as zeros, so the
  // result is an empty string if the library writes nothing into it.
  char buf[300];
  std::memset(buf, 0, sizeof buf);
  YxCommGetCommDir(g_comm, dirName.empty() ? nullptr : dirName.c_str(), buf, sizeof buf);
  buf[sizeof buf - 1] = 0;
  return buf;
}

bool RunUntil(const std::function<bool()> &done, uint32_t timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    // done() is asked once more at a stop or the deadline, so a result that came in just then
    // still counts. With a timeout of 0 the loop never runs: done() is merely asked twice.
    if (g_stop || std::chrono::steady_clock::now() >= end) return done();
    YxHostRunFor(5);
  }
  return true;
}

void InstallStopSignals() {
  struct sigaction sa;
  // Zeroed flags leave out SA_RESTART, so a blocking system call that a signal interrupts can
  // return with EINTR instead of being resumed.
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool StopRequested() { return g_stop != 0; }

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
  // Ends at the first zero byte or at the end of the data: the bytes 'a', 'b', 0, 'c' give "ab",
  // and data without a zero byte is taken whole.
  size_t n = 0;
  while (n < e.data.size() && e.data[n] != 0) ++n;
  return std::string(reinterpret_cast<const char *>(e.data.data()), n);
}

std::string EventLine(const Event &e, bool json) {
  // Error and SLB data is text up to its zero byte; other data is a body that may hold any bytes,
  // shown as text only when printable and as hex otherwise.
  const bool textData = e.kind == CE_ERROR || e.kind == CE_SLB;
  if (json) {
    std::string out = std::string("{\"event\":\"") + KindName(e.kind) + "\"";
    out += ",\"socketId\":" + std::to_string(e.socketId);
    out += ",\"socketName\":" + JsonString(e.socketName);
    out += ",\"requestId\":" + std::to_string(e.requestId);
    out += ",\"dirName\":" + (e.dirName ? JsonString(*e.dirName) : std::string("null"));
    out += ",\"peerName\":" + JsonString(e.peerName);
    out += ",\"code\":" + std::to_string(e.code);
    out += ",\"length\":" + std::to_string(e.data.size());
    out += ",\"lastPart\":" + std::to_string(e.lastPart);
    if (textData) {
      std::string t = EventText(e);
      out += std::string(",\"") + (e.kind == CE_SLB ? "path" : "text") + "\":" + JsonString(t);
    } else if (IsPrintable(e.data.data(), e.data.size())) {
      out += ",\"body\":" + JsonString(reinterpret_cast<const char *>(e.data.data()), e.data.size());
    } else {
      out += ",\"bodyHex\":\"" + Hex(e.data.data(), e.data.size()) + "\"";
    }
    return out + "}";
  }
  char head[32];
  // Pads the kind to eight columns, the length of "response", so that the fields after it line up.
  std::snprintf(head, sizeof head, "%-8s", KindName(e.kind));
  std::string out = head;
  std::string dir = e.dirName ? *e.dirName : "(main)";
  switch (e.kind) {
    case CE_REQUEST:
    case CE_RESPONSE:
      out += " id=" + std::to_string(e.requestId) + " dir=" + dir + " from=" + e.peerName +
             " code=" + std::to_string(e.code) + " length=" + std::to_string(e.data.size());
      // Any nonzero lastPart reads as final, with the number kept beside the word: 1 gives
      // "final(1)", 0 gives "more-follows(0)".
      if (e.kind == CE_RESPONSE)
        out += std::string(" ") + (e.lastPart ? "final" : "more-follows") + "(" +
               std::to_string(e.lastPart) + ")";
      if (!e.data.empty()) {
        if (IsPrintable(e.data.data(), e.data.size()))
          out += " text " + Quoted(reinterpret_cast<const char *>(e.data.data()), e.data.size());
        else
          out += " hex " + Hex(e.data.data(), e.data.size());
      }
      break;
    case CE_ERROR:
      out += " id=" + std::to_string(e.requestId) + " dir=" + dir + " peer=" + e.peerName +
             " code=" + std::to_string(e.code) + " " + Quoted(EventText(e));
      break;
    case CE_SLB:
      out += " dir=" + dir + " name=" + e.peerName + " path=" + Quoted(EventText(e));
      break;
    default:
      break;
  }
  return out;
}

void PrintLine(const std::string &line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace yxcli
