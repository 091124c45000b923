#include "commands/serve_turns.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "commands/serve_files.h"
#include "rules/dump.h"
#include "rules/text.h"
#include "system/system.h"
#include "yxcomm_host.h"

namespace yxcli {

namespace {

using Clock = std::chrono::steady_clock;

// Asked as freshly as the directory allows: through a network client's
// mount a lookup still finds a part the requester claimed through another
// mount for about a second. One that cannot be told goes on to the library,
// whose answer says why it cannot write.
bool ResponsePending(const Answer &a) {
  return YxHostNameListed((a.dirPath + "/" + a.responseName).c_str()) == 1;
}

void ServeEcho(Answer &a) {
  // An empty part is never written, so an empty body is answered with one
  // zero byte: the requester gets an answer instead of a timeout.
  a.echo = a.req.data.empty() ? std::vector<uint8_t>{0} : a.req.data;
  a.code = static_cast<uint32_t>(a.req.code);
  a.what = "echo";
}

}  // namespace

void Answers::Report(const Answer &a, bool ok, const std::string &why) {
  const Event &e = a.req;
  if (ok && o_.comm.verbosity == 0) return;
  std::string note = a.what + (why.empty() ? "" : (a.what.empty() ? "" : "; ") + why);
  LogRecord r("answer", "answer  ");
  r.Number("requestId", "id", e.requestId)
      .Dir(e.dirName)
      .Name("peerName", "to", e.peerName)
      .Number("code", "code", a.code)
      .Number("parts", "parts", static_cast<long long>(a.parts))
      .Number("bytes", "bytes", static_cast<long long>(a.bytes))
      .Put("sent", ok ? "true" : "false", ok ? " sent" : " FAILED")
      .Put("note", JsonString(note), note.empty() ? "" : " (" + note + ")");
  ServeLog(r, o_);
}

// Why an answer part could not be written, in the system's words.
std::string Answers::Failure(const Answer &a) {
  if (!IsPlainName(a.responseName))
    return "the requester's response name " + Quoted(a.responseName) + " is not a plain file name";
  std::string problem = DirFailure(a.dirPath);
  if (!problem.empty()) return "cannot write in " + Quoted(a.dirPath) + ": " + problem;
  return "the library refused the part (response name " + Quoted(a.responseName) + ")";
}

// A part of ours that nobody claimed: removed when the answer is given up,
// so that it answers nobody later. A file that is not ours stays.
bool Answers::RemoveOwnPart(const Answer &a) {
  std::string path = a.dirPath + "/" + a.responseName;
  uint8_t h[kResponseHeaderSize];
  size_t got = 0;
  if (!ReadHead(path, h, sizeof h, &got) || got != sizeof h) return false;
  DecodedMessage m = DecodeMessage(h, sizeof h, MessageKind::Response);
  if (m.requestId != a.req.requestId || m.senderName != o_.comm.socket) return false;
  return RemoveFile(path);
}

// Puts the next part into `ready` when the content has one.
void Answers::Produce(Answer &a) {
  if (!a.ready.empty() || a.finished) return;
  if (a.more) {
    // Every part but the first starts with the status; one chunk is read
    // ahead so that the last part is known when it is sent.
    std::vector<uint8_t> next = {0, 0};
    std::string why;
    const int fd = ReopenFetch(a, o_.root, &why);
    std::ptrdiff_t ahead = fd < 0 ? -1 : ReadPart(fd, next, 2);
    if (fd >= 0 && ahead < 0) why = "read error: " + std::string(std::strerror(errno));
    if (fd >= 0) CloseFile(fd);
    if (ahead < 0) {
      std::vector<uint8_t> fail = {kStatusUnreadable, 0};
      fail.insert(fail.end(), why.begin(), why.end());
      a.ready.push_back({0, std::move(a.current), false});
      a.ready.push_back({0, std::move(fail), true});
      a.more = false;
      return;
    }
    a.offset += static_cast<uint64_t>(ahead - 2);
    bool last = ahead == 2;
    a.ready.push_back({0, std::move(a.current), last});
    a.current = std::move(next);
    a.more = !last;
    return;
  }
  if (a.echoOffset < a.echo.size()) {
    size_t n = std::min(o_.partSize, a.echo.size() - a.echoOffset);
    auto from = a.echo.begin() + static_cast<long>(a.echoOffset);
    a.ready.push_back({a.code, std::vector<uint8_t>(from, from + static_cast<long>(n)),
                       a.echoOffset + n == a.echo.size()});
    a.echoOffset += n;
  }
}

// Ends an answer unfinished: the library's record goes, and so does a part
// of ours that nobody claimed.
void Answers::GiveUp(Answer &a, std::string why) {
  a.finished = true;
  DropRecord(a.req);
  if (a.parts > 0 && RemoveOwnPart(a)) why += "; its unclaimed part was removed";
  Report(a, false, why);
}

// Ends an answer that could not be written.
void Answers::Fail(Answer &a, const std::string &why) {
  a.finished = true;
  ++failed_;
  DropRecord(a.req);
  Report(a, false, why);
}

// One turn of an answer: writes its next part when the previous one has
// been claimed, gives it up when that takes too long. True when it ended.
bool Answers::Step(Answer &a) {
  if (!a.refusal.empty()) {
    Fail(a, a.refusal);
    return true;
  }
  if (ResponsePending(a)) {
    if (Clock::now() < a.deadline) return false;
    ++givenUp_;
    std::string why = "given up: " +
                      std::string(a.parts ? "part " + std::to_string(a.parts) + " was not claimed"
                                          : "the response name was taken") +
                      " within " + std::to_string(o_.partTimeoutMs) + " ms (" +
                      Quoted(a.responseName) + " is still there)";
    GiveUp(a, why);
    return true;
  }
  Produce(a);
  if (a.ready.empty()) return true;
  ReadyPart &p = a.ready.front();
  int32_t ok;
  {
    LibraryWait wait;
    ok = YxCommSendAnswerPart(Comm(), DirArg(a.req), a.req.peerName.c_str(), a.req.requestId,
                              p.code, p.bytes.data(), static_cast<int32_t>(p.bytes.size()),
                              p.last ? 1 : 0);
  }
  if (!ok) {
    Fail(a, Failure(a));
    return true;
  }
  ++a.parts;
  // A fetch's later parts start with two status bytes, which are no content.
  a.bytes += p.bytes.size() - (a.fetch && a.parts > 1 ? std::min<size_t>(2, p.bytes.size()) : 0);
  bool last = p.last;
  a.ready.pop_front();
  a.deadline = Clock::now() + std::chrono::milliseconds(o_.partTimeoutMs);
  if (!last) return false;
  a.finished = true;
  ++answered_;
  Report(a, true, "");
  return true;
}

// Starts the answer to a request taken in.
void Answers::Begin(const Queued &q) {
  const Event &e = q.e;
  const std::string &responseName = q.responseName;
  active_.emplace_back();
  Answer &a = active_.back();
  a.req = e;
  a.dirPath = q.dirPath;
  a.responseName = responseName;
  a.deadline = Clock::now() + std::chrono::milliseconds(o_.partTimeoutMs);
  // A name with a control character would become a file that shows on no
  // listing as what it is: such a request is not served at all.
  if (HasControlCharacter(responseName)) {
    a.refusal = "refused: the requester's response name " + Quoted(responseName) +
                " holds a control character";
    return;
  }
  if (e.code == kWireFileFetch)
    ServeFetch(a, o_.root);
  else if (e.code == kWireFileSend)
    ServeSend(a, o_.root, o_.noClobber);
  else
    ServeEcho(a);
}

// One answer at a time per response file: parts of two would mix.
bool Answers::Busy(const Queued &q) const {
  for (const Answer &a : active_)
    if (!a.finished && a.dirPath == q.dirPath && a.responseName == q.responseName) return true;
  return false;
}

void Answers::Queue(const Event &e, const std::string &responseName, const std::string &dirPath) {
  Queued q{e, responseName, dirPath};
  if (Busy(q)) {
    waiting_.push_back(std::move(q));
    return;
  }
  // Its first part goes out at once, from the intake's callback: a cycle
  // that takes in many requests then answers each before it takes the next,
  // instead of all of them after its last.
  Begin(q);
  if (Step(active_.back())) active_.pop_back();
}

void Answers::Turn() {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (Busy(*it)) {
      ++it;
      continue;
    }
    Begin(*it);
    it = waiting_.erase(it);
  }
  for (auto it = active_.begin(); it != active_.end();) {
    if (Step(*it))
      it = active_.erase(it);
    else
      ++it;
  }
}

size_t Answers::StopAll() {
  size_t unfinished = active_.size() + waiting_.size();
  for (auto &a : active_) GiveUp(a, "given up: serve was stopped");
  active_.clear();
  for (auto &q : waiting_) DropRecord(q.e);
  waiting_.clear();
  return unfinished;
}

}  // namespace yxcli
