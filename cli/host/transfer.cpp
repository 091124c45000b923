#include "host/transfer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "host/exchange.h"
#include "host/log.h"
#include "host/withdraw.h"
#include "rules/dump.h"
#include "rules/options.h"
#include "rules/protocol.h"
#include "rules/text.h"
#include "system/system.h"

namespace fs = std::filesystem;

namespace yxcli {

namespace {

// The most a blocking fetch places in its buffer is two status bytes per
// part; this much room takes any file without a "buffer too small" message.
constexpr int32_t kBlockingFetchBuffer = 1 << 20;

std::vector<uint8_t> TwoNames(const std::string &remote, const std::string &local) {
  std::vector<uint8_t> body(remote.begin(), remote.end());
  body.push_back(0);
  body.insert(body.end(), local.begin(), local.end());
  body.push_back(0);
  return body;
}

// The peer's words come quoted: they are its text, and may hold anything.
TransferResult Refused(uint32_t status, const std::string &text) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u", status);
  return {kExitRefused,
          std::string("status ") + buf + ": " + (text.empty() ? StatusWords(status) : Quoted(text))};
}

// The request of a transfer: the remote name and the name of a file of
// ours in the communication directory, each with its zero byte.
AsyncRequest TransferRequest(const Transfer &t, uint32_t kind, const std::string &ownName) {
  AsyncRequest r;
  r.dirName = t.dirName;
  r.target = t.target;
  r.mode = 0;
  r.kind = kind;
  r.data = TwoNames(t.remote, ownName);
  r.guardMs = t.guardMs;
  r.mailboxWaitMs = t.mailboxWaitMs;
  r.replace = t.replace;
  r.onWait = WaitNote(t.json, t.verbosity);
  return r;
}

TransferResult Ended(Ending ending, const AsyncRequest &r) {
  return {ExitFor(ending), EndedEarly(ending, r)};
}

// Progress of a fetch: on a terminal one line, rewritten in place, once a
// transfer has more than a few parts; a line per part with --verbose. The
// protocol tells no size ahead, so the line tells what arrived, how long it
// took and at what rate, never how much is left.
class Progress {
 public:
  Progress(const Transfer &t)
      : t_(t), tty_(IsTerminal(kStandardError)), start_(std::chrono::steady_clock::now()) {}
  void Part(const Event &e, size_t parts, size_t bytes) {
    if (t_.verbosity >= 2) {
      LogRecord r("part", "part    ");
      r.Number("requestId", "id", e.requestId)
          .Number("part", "part", static_cast<long long>(parts))
          .Number("length", "length", static_cast<long long>(e.data.size()))
          .Number("code", "code", e.code)
          .Put("final", e.lastPart ? "true" : "false", e.lastPart ? " final" : "");
      if (ToStdout(t_.local))
        std::fprintf(stderr, "%s\n", r.Line(t_.json).c_str());
      else
        PrintLine(r.Line(t_.json));
      return;
    }
    if (!tty_ || t_.json || t_.verbosity == 0 || parts <= 3) return;
    auto now = std::chrono::steady_clock::now();
    if (!e.lastPart && now - shown_ < std::chrono::milliseconds(100)) return;
    shown_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double kib = static_cast<double>(bytes) / 1024.0;
    std::fprintf(stderr,
                 "\r\033[Kfetching %s: %zu parts, %.1f KiB in %.1f s, %.0f KiB/s (size not told "
                 "ahead)",
                 Quoted(t_.remote).c_str(), parts, kib, seconds, seconds > 0 ? kib / seconds : 0.0);
    std::fflush(stderr);
    drawn_ = true;
  }
  ~Progress() {
    if (drawn_) std::fputs("\n", stderr);
  }

 private:
  const Transfer &t_;
  bool tty_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point shown_{};
};

TransferResult FetchAsync(const Transfer &t, const EventSink &others) {
  // Private while it is written; it takes LOCAL's permissions once whole.
  std::string temp;
  int fd = CreateTempBeside(t.local, &temp);
  if (fd < 0) return {kExitNetwork, "cannot write " + temp + ": " + std::strerror(errno)};
  NoteOwnFile(temp);
  Progress progress(t);
  size_t parts = 0, bytes = 0;
  uint32_t status = kStatusOk;
  std::string statusText;
  bool writeFailed = false;
  int writeError = 0;
  auto onPart = [&](const Event &e) {
    size_t index = parts++;
    progress.Part(e, parts, bytes + (index ? e.data.size() - std::min<size_t>(2, e.data.size())
                                           : e.data.size()));
    if (status != kStatusOk || writeFailed) return;
    const uint8_t *content = e.data.data();
    size_t length = e.data.size();
    if (index == 0) {
      status = static_cast<uint16_t>(e.code);
    } else if (length < 2) {
      status = kStatusMalformed;
      statusText = "a later part without its status";
      return;
    } else {
      status = Le16(content);
      content += 2;
      length -= 2;
    }
    if (status != kStatusOk) {
      statusText.assign(reinterpret_cast<const char *>(content), length);
      return;
    }
    if (!WriteAll(fd, content, length)) {
      writeFailed = true;
      writeError = errno;
    }
    bytes += length;
  };
  // The second name is for a blocking requester's own file; this one writes
  // the content itself, but the body keeps its two names.
  AsyncRequest r = TransferRequest(t, RC_FILE_FETCH, FreshName(DirPath(t.dirName)));
  Ending ending = SendAndWait(r, onPart, others, nullptr);
  bool closed = CloseFile(fd);
  if (!closed && !writeFailed) writeError = errno;
  std::string why;
  if (ending != Ending::Final) {
    TransferResult ended = Ended(ending, r);
    RemoveFile(temp);
    ForgetOwnFile(temp);
    return ended;
  }
  ForgetOwnFile(temp);
  if (status == kStatusEmpty && parts == 1) {
    RemoveFile(temp);
    if (!MakeEmpty(t.local, &why)) return {kExitNetwork, why};
    return {kExitOk, "fetched " + t.remote + " into " + LocalWords(t.local) + ": empty file"};
  }
  if (status != kStatusOk) {
    RemoveFile(temp);
    return Refused(status, statusText);
  }
  if (writeFailed || !closed) {
    RemoveFile(temp);
    return {kExitNetwork, "cannot write " + LocalWords(t.local) + " (as " + temp + " until it is whole): " +
                              std::strerror(writeError)};
  }
  if (!MoveInto(temp, t.local, &why)) {
    RemoveFile(temp);
    return {kExitNetwork, why};
  }
  return {kExitOk, "fetched " + t.remote + " into " + LocalWords(t.local) + ": " + std::to_string(bytes) +
                       " bytes in " + std::to_string(parts) + " parts"};
}

TransferResult FetchBlocking(const Transfer &t, const EventSink &others) {
  std::string dir = DirPath(t.dirName);
  std::string name;
  // The name is taken here, so that no other run takes it meanwhile; the
  // library then writes the content into this file.
  int fd = ReserveName(dir, &name);
  std::string inDir = Join(dir, name);
  if (fd < 0) return {kExitNetwork, "cannot write " + inDir + ": " + std::strerror(errno)};
  CloseFile(fd);
  AsyncRequest r = TransferRequest(t, RC_FILE_FETCH, name);
  std::vector<uint8_t> answer;
  NoteOwnFile(inDir);
  Ending ending = SendBlocking(r, kBlockingFetchBuffer, others, &answer);
  NoteDroppedForeign("fetch");
  std::error_code ec;
  if (ending != Ending::Final || answer.size() < 2) {
    TransferResult ended = ending == Ending::Final
                               ? TransferResult{kExitRefused, "an answer without a status"}
                               : Ended(ending, r);
    fs::remove(inDir, ec);
    ForgetOwnFile(inDir);
    return ended;
  }
  ForgetOwnFile(inDir);
  // Two status bytes per part: the first decides, a later one ends it early.
  uint16_t status = Le16(answer.data());
  for (size_t i = 2; status == kStatusOk && i + 1 < answer.size(); i += 2)
    status = Le16(answer.data() + i);
  std::string why;
  if (status == kStatusEmpty && answer.size() == 2) {
    fs::remove(inDir, ec);
    if (!MakeEmpty(t.local, &why)) return {kExitNetwork, why};
    return {kExitOk, "fetched " + t.remote + " into " + LocalWords(t.local) + ": empty file"};
  }
  if (status != kStatusOk) {
    fs::remove(inDir, ec);
    TransferResult refused = Refused(status, "");
    refused.message += " (the peer's own words do not come through a blocking fetch)";
    return refused;
  }
  uintmax_t size = fs::file_size(inDir, ec);
  if (ec) return {kExitNetwork, "the library left no file " + inDir};
  if (!MoveInto(inDir, t.local, &why)) {
    fs::remove(inDir, ec);
    return {kExitNetwork, why};
  }
  return {kExitOk, "fetched " + t.remote + " into " + LocalWords(t.local) + ": " + std::to_string(size) +
                       " bytes in " + std::to_string(answer.size() / 2) + " parts"};
}

}  // namespace

bool CheckRemote(const std::string &remote, size_t contentBytes, std::string *why) {
  if (remote.empty()) {
    *why = "the remote name is empty";
    return false;
  }
  if (remote.find('\0') != std::string::npos || remote.size() + 1 + contentBytes > kRequestIntake) {
    *why = "the remote name has " + std::to_string(remote.size()) +
           " characters; a receiver takes at most " + std::to_string(kRequestIntake) +
           " bytes of a request, the name and its zero byte included";
    return false;
  }
  return true;
}

int CheckLocalTarget(const std::string &local, std::string *why) {
  FileFacts facts;
  if (local.empty()) {
    *why = "LOCAL is empty";
    return kExitUsage;
  }
  if (ToStdout(local)) return kExitOk;
  if (LookAt(local, &facts, true) && facts.directory) {
    *why = "LOCAL " + Quoted(local) + " is a directory; name the file to write";
    return kExitUsage;
  }
  fs::path dir = fs::path(local).parent_path();
  if (dir.empty()) dir = ".";
  if (!LookAt(dir.string(), &facts, true)) {
    *why = "the directory of LOCAL, " + Quoted(dir.string()) + ": " + std::strerror(errno);
    return kExitNetwork;
  }
  if (!facts.directory) {
    *why = "the directory of LOCAL, " + Quoted(dir.string()) + ", is not a directory";
    return kExitNetwork;
  }
  return kExitOk;
}

TransferResult Fetch(const Transfer &t, const EventSink &others) {
  return t.blocking ? FetchBlocking(t, others) : FetchAsync(t, others);
}

bool PushFits(Transfer &t, std::string *why) {
  if (!CheckRemote(t.remote, 0, why)) return false;
  int fd = OpenData(t.local);
  FileFacts facts;
  if (fd < 0 || !LookAtOpen(fd, &facts)) {
    *why = "cannot read " + t.local + ": " + std::strerror(errno);
    if (fd >= 0) CloseFile(fd);
    return false;
  }
  size_t room = kRequestIntake - t.remote.size() - 1;
  // One byte more than fits is enough to know it does not.
  t.content.assign(room + 1, 0);
  std::ptrdiff_t n = FillBuffer(fd, t.content.data(), t.content.size());
  if (n < 0) {
    *why = "cannot read " + t.local + ": " + std::strerror(errno);
    CloseFile(fd);
    return false;
  }
  CloseFile(fd);
  size_t got = static_cast<size_t>(n);
  if (got > room) {
    *why = t.local + " is too large to send: " +
           (facts.regular ? std::to_string(facts.size) : "more than " + std::to_string(room)) +
           " bytes, and a receiver takes at most " + std::to_string(kRequestIntake) +
           " bytes of a request, the remote name and its zero byte included (" +
           std::to_string(room) + " bytes of content with this name); nothing was sent";
    return false;
  }
  t.content.resize(got);
  return true;
}

TransferResult Push(const Transfer &t, const EventSink &others) {
  std::string dir = DirPath(t.dirName);
  std::string name;
  // The library deletes the file it sends: it gets a copy, never the user's.
  int fd = ReserveName(dir, &name);
  std::string copy = Join(dir, name);
  if (fd < 0) return {kExitNetwork, "cannot write " + copy + ": " + std::strerror(errno)};
  NoteOwnFile(copy);
  bool ok = WriteAll(fd, t.content.data(), t.content.size());
  if (!CloseFile(fd) || !ok) {
    int e = errno;
    RemoveFile(copy);
    ForgetOwnFile(copy);
    return {kExitNetwork, "cannot write " + copy + ": " + std::strerror(e)};
  }
  AsyncRequest r = TransferRequest(t, RC_FILE_SEND, name);
  uint32_t status = kStatusOk;
  std::string text;
  Ending ending;
  if (t.blocking) {
    std::vector<uint8_t> answer;
    ending = SendBlocking(r, 1 << 16, others, &answer);
    NoteDroppedForeign("push");
    if (answer.size() >= 2) {
      status = Le16(answer.data());
      text.assign(answer.begin() + 2, answer.end());
    }
  } else {
    bool first = true;
    ending = SendAndWait(
        r,
        [&](const Event &e) {
          if (others) others(e);
          if (!first) return;
          first = false;
          status = static_cast<uint32_t>(e.code);
          text.assign(e.data.begin(), e.data.end());
        },
        others, nullptr);
  }
  TransferResult ended = Ended(ending, r);
  // Left behind only when the send never took it.
  RemoveFile(copy);
  ForgetOwnFile(copy);
  if (ending != Ending::Final) return ended;
  if (status != kStatusOk) return Refused(status, text);
  return {kExitOk, "pushed " + t.local + " as " + t.remote + ": " +
                       (text.empty() ? std::to_string(t.content.size()) + " bytes" : Quoted(text))};
}

}  // namespace yxcli
