// yxcomm serve: answers every request that reaches its socket.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>

#include "commands.h"
#include "dump.h"
#include "host.h"
#include "options.h"
#include "protocol.h"
#include "rootpath.h"
#include "text.h"
#include "transfer.h"
#include "yxcomm_host.h"

namespace yxcli {

namespace {

const char kUsage[] =
    "usage: yxcomm serve DIR [--socket NAME] [--root FILES] [--part-size N]\n"
    "                        [--part-timeout MS] [--dir NAME=PATH]... [--scan MS]\n"
    "                        [--timeout MS] [--config STRING] [--json]\n"
    "                        [--quiet | --verbose]\n"
    "\n"
    "Answers every request that reaches socket NAME (default SERVER) in DIR and\n"
    "in every --dir directory, until it is stopped (SIGINT or SIGTERM):\n"
    "  code 1 (file fetch)  the named file under FILES: code 0 and its content,\n"
    "                       or a non-zero status and the reason in words\n"
    "  code 2 (file send)   stores the content under FILES; code 0 when stored\n"
    "  any other code       echoed: the same code and body, in parts of at most\n"
    "                       N body bytes (default 16384)\n"
    "Remote names must stay inside FILES: no absolute path, no \"..\", and no\n"
    "symbolic link anywhere on the way below FILES (FILES itself may be one).\n"
    "Without --root every file request is refused with a status.\n"
    "An answer of many parts never holds up the others: each part is written\n"
    "once the requester has claimed the one before, and a part left unclaimed\n"
    "for --part-timeout MS (default: the --timeout, 10000) gives the answer up,\n"
    "with a log line. Every log line starts with the time (UTC); --json puts it\n"
    "in \"time\". --quiet logs only failures, start and stop; --verbose adds\n"
    "the SLB events. SIGINT or SIGTERM stops it: unfinished answers are\n"
    "given up and a last line says so.\n"
    "The request event does not tell the response name a request carried: serve\n"
    "reads it from the library's carbon copy of the request, in a private\n"
    "directory under $TMPDIR that it empties at every intake and removes at the\n"
    "end (the copy is the whole request file, however large, for that moment).\n"
    "With a CCDir of your own in --config it assumes the name the library's\n"
    "senders use, %08ld.rsp of the request id.\n"
    "Exit status: 130 stopped by SIGINT, 143 stopped by SIGTERM, 2 a directory\n"
    "or FILES cannot be used (the message says why), 64 the command line is\n"
    "wrong.\n";

struct Options {
  CommOptions comm;
  std::string root;
  size_t partSize = kResponseIntake;
  uint32_t partTimeoutMs = 0;
  // A private carbon-copy directory: the only place the response name a
  // request carried can be read (the request event does not tell it).
  std::string ccDir;
};

using Clock = std::chrono::steady_clock;

struct ReadyPart {
  uint32_t code;
  std::vector<uint8_t> bytes;
  bool last;
};

// An answer under way: its parts go out one at a time, each once the
// previous one has left the directory.
struct Active {
  Event req;
  std::string dirPath;
  std::string responseName;
  uint32_t code = 0;  // what the log calls the answer's code
  std::deque<ReadyPart> ready;
  // The rest of the content, produced on demand.
  std::vector<uint8_t> echo;
  size_t echoOffset = 0;
  int fd = -1;
  std::vector<uint8_t> current;  // the next fetch part, read ahead
  size_t parts = 0, bytes = 0;
  std::string what;
  bool fetch = false;
  bool finished = false;
  Clock::time_point deadline;
  ~Active() {
    if (fd >= 0) close(fd);
  }
};

const Options *g_options = nullptr;
std::list<Active> g_active;
size_t g_answered = 0, g_givenUp = 0;
// Mailboxes the library could not delete, by path: the request they hold
// (id and sender) is answered once, and its copies are ignored.
std::map<std::string, std::pair<int32_t, std::string>> g_stuck;

bool Quiet() { return g_options->comm.verbosity == 0; }

void Report(const std::string &text, const std::string &json) {
  LogLine(text, json, g_options->comm.json);
}

const char *DirArg(const Event &e) { return e.dirName ? e.dirName->c_str() : nullptr; }

std::string DirLabel(const Event &e) { return e.dirName ? *e.dirName : "(main)"; }

void ReportAnswer(const Active &a, bool ok, const std::string &why) {
  const Event &e = a.req;
  if (ok && Quiet()) return;
  std::string note = a.what + (why.empty() ? "" : (a.what.empty() ? "" : "; ") + why);
  Report(std::string("answer   id=") + std::to_string(e.requestId) + " dir=" + DirLabel(e) +
             " to=" + Quoted(e.peerName) + " code=" + std::to_string(a.code) +
             " parts=" + std::to_string(a.parts) + " bytes=" + std::to_string(a.bytes) +
             (ok ? " sent" : " FAILED") + (note.empty() ? "" : " (" + note + ")"),
         std::string("{\"event\":\"answer\",\"requestId\":") + std::to_string(e.requestId) +
             ",\"dirName\":" + (e.dirName ? JsonString(*e.dirName) : "null") +
             ",\"peerName\":" + JsonString(e.peerName) + ",\"code\":" + std::to_string(a.code) +
             ",\"parts\":" + std::to_string(a.parts) + ",\"bytes\":" + std::to_string(a.bytes) +
             ",\"sent\":" + (ok ? "true" : "false") + ",\"note\":" + JsonString(note) + "}");
}

// The response name the request carried, from its carbon copy, which the
// library made just before it raised the event. Every copy is removed.
bool LearnResponseName(const Event &e, std::string *name) {
  if (g_options->ccDir.empty()) return false;
  bool found = false;
  DIR *d = opendir(g_options->ccDir.c_str());
  if (!d) return false;
  while (struct dirent *entry = readdir(d)) {
    std::string n = entry->d_name;
    if (n == "." || n == "..") continue;
    std::string path = g_options->ccDir + "/" + n;
    if (!found && n.size() > 4 && n.compare(n.size() - 4, 4, ".req") == 0) {
      int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      uint8_t h[kRequestHeaderSize];
      ssize_t got = fd >= 0 ? read(fd, h, sizeof h) : -1;
      if (fd >= 0) close(fd);
      if (got == static_cast<ssize_t>(sizeof h)) {
        DecodedMessage m = DecodeMessage(h, sizeof h, MessageKind::Request);
        if (m.requestId == e.requestId && m.senderName == e.peerName) {
          // The receiving side keeps at most 12 characters of it.
          *name = m.responseName.substr(0, 12);
          found = true;
        }
      }
    }
    unlink(path.c_str());
  }
  closedir(d);
  return found;
}

void DropCopies() {
  if (g_options->ccDir.empty()) return;
  if (DIR *d = opendir(g_options->ccDir.c_str())) {
    while (struct dirent *entry = readdir(d)) {
      std::string n = entry->d_name;
      if (n != "." && n != "..") unlink((g_options->ccDir + "/" + n).c_str());
    }
    closedir(d);
  }
}

bool PlainName(const std::string &n) {
  return !n.empty() && n != "." && n != ".." && n.find_first_of("/\\:") == std::string::npos;
}

// Why an answer part could not be written, in the system's words.
std::string AnswerFailure(const Active &a) {
  if (!PlainName(a.responseName))
    return "the requester's response name " + Quoted(a.responseName) + " is not a plain file name";
  std::string problem = DirFailure(a.dirPath);
  if (!problem.empty()) return "cannot write in " + Quoted(a.dirPath) + ": " + problem;
  return "the library refused the part (response name " + Quoted(a.responseName) + ")";
}

// Drops the library's record of a request without writing anything.
void DropRecord(const Event &e) {
  YxCommSendAnswerPart(Comm(), DirArg(e), e.peerName.c_str(), e.requestId, 0, nullptr, 0, 1);
}

bool ResponsePending(const Active &a) {
  return access((a.dirPath + "/" + a.responseName).c_str(), F_OK) == 0;
}

// A part of ours that nobody claimed: removed when the answer is given up,
// so that it answers nobody later. A file that is not ours stays.
bool RemoveOwnPart(const Active &a) {
  std::string path = a.dirPath + "/" + a.responseName;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t h[kResponseHeaderSize];
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ssize_t got = regular ? read(fd, h, sizeof h) : -1;
  close(fd);
  if (got != static_cast<ssize_t>(sizeof h)) return false;
  DecodedMessage m = DecodeMessage(h, sizeof h, MessageKind::Response);
  if (m.requestId != a.req.requestId || m.senderName != g_options->comm.socket) return false;
  return unlink(path.c_str()) == 0;
}

void AddText(Active &a, uint16_t status, const std::string &why) {
  std::string text = std::string(StatusWords(status)) + (why.empty() ? "" : ": " + why);
  a.ready.push_back({status, std::vector<uint8_t>(text.begin(), text.end()), true});
  a.code = status;
  // The reason holds the peer's remote name: quoted for the log.
  a.what = std::string(StatusWords(status)) + (why.empty() ? "" : ": " + Quoted(why));
}

// Fills `buf` from `offset` up to one part's worth of the fetched file;
// the size read, or -1 on a read error.
ssize_t Fill(int fd, std::vector<uint8_t> &buf, size_t offset) {
  buf.resize(kResponseIntake);
  size_t got = offset;
  while (got < buf.size()) {
    ssize_t n = read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return static_cast<ssize_t>(got);
}

// Puts the next part into `ready` when the content has one.
void Produce(Active &a) {
  if (!a.ready.empty() || a.finished) return;
  if (a.fd >= 0) {
    // Every part but the first starts with the status; one chunk is read
    // ahead so that the last part is known when it is sent.
    std::vector<uint8_t> next = {0, 0};
    ssize_t ahead = Fill(a.fd, next, 2);
    if (ahead < 0) {
      std::string text = "read error: " + std::string(std::strerror(errno));
      std::vector<uint8_t> fail = {kStatusUnreadable, 0};
      fail.insert(fail.end(), text.begin(), text.end());
      a.ready.push_back({0, std::move(a.current), false});
      a.ready.push_back({0, std::move(fail), true});
      close(a.fd);
      a.fd = -1;
      return;
    }
    bool last = ahead == 2;
    a.ready.push_back({0, std::move(a.current), last});
    a.current = std::move(next);
    if (last) {
      close(a.fd);
      a.fd = -1;
    }
    return;
  }
  if (a.echoOffset < a.echo.size()) {
    size_t n = std::min(g_options->partSize, a.echo.size() - a.echoOffset);
    auto from = a.echo.begin() + static_cast<long>(a.echoOffset);
    a.ready.push_back({a.code, std::vector<uint8_t>(from, from + static_cast<long>(n)),
                       a.echoOffset + n == a.echo.size()});
    a.echoOffset += n;
  }
}

uint32_t PartTimeout() { return g_options->partTimeoutMs; }

// Ends an answer unfinished: the library's record goes, and so does a part
// of ours that nobody claimed.
void GiveUp(Active &a, std::string why) {
  a.finished = true;
  DropRecord(a.req);
  if (a.parts > 0 && RemoveOwnPart(a)) why += "; its unclaimed part was removed";
  ReportAnswer(a, false, why);
}

// One turn of an answer: writes its next part when the previous one has
// been claimed, gives it up when that takes too long. True when it ended.
bool Step(Active &a) {
  if (ResponsePending(a)) {
    if (Clock::now() < a.deadline) return false;
    ++g_givenUp;
    std::string why = "given up: " +
                      std::string(a.parts ? "part " + std::to_string(a.parts) + " was not claimed"
                                          : "the response name was taken") +
                      " within " + std::to_string(PartTimeout()) + " ms (" +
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
    a.finished = true;
    DropRecord(a.req);
    ReportAnswer(a, false, AnswerFailure(a));
    return true;
  }
  ++a.parts;
  // A fetch's later parts start with two status bytes, which are no content.
  a.bytes += p.bytes.size() - (a.fetch && a.parts > 1 ? std::min<size_t>(2, p.bytes.size()) : 0);
  bool last = p.last;
  a.ready.pop_front();
  a.deadline = Clock::now() + std::chrono::milliseconds(PartTimeout());
  if (!last) return false;
  a.finished = true;
  ++g_answered;
  ReportAnswer(a, true, "");
  return true;
}

// The remote name at the start of a file request's body, up to its zero.
bool RemoteName(const Event &e, std::string *name, size_t *end) {
  const uint8_t *zero = static_cast<const uint8_t *>(std::memchr(e.data.data(), 0, e.data.size()));
  if (!zero) return false;
  *end = static_cast<size_t>(zero - e.data.data());
  name->assign(reinterpret_cast<const char *>(e.data.data()), *end);
  return true;
}

// The remote name of a file request, resolved inside --root. False when the
// answer is a refusal (already put into `a`); a directory part that does
// not exist is answered with `missing`.
bool LocateRemote(Active &a, uint16_t missing, std::string *remote, size_t *end,
                  RootedName *where) {
  std::string why;
  const Event &e = a.req;
  if (!RemoteName(e, remote, end)) {
    AddText(a, kStatusMalformed, "");
    return false;
  }
  if (g_options->root.empty()) {
    AddText(a, kStatusNoRoot, *remote);
    return false;
  }
  RootCheck check = ResolveInRoot(g_options->root, *remote, where, &why);
  if (check == RootCheck::Ok) return true;
  if (check == RootCheck::Refused)
    AddText(a, kStatusBadName, *remote + ": " + why);
  else
    AddText(a, missing, *remote + (why.empty() ? "" : ": " + why));
  return false;
}

void ServeFetch(Active &a) {
  std::string remote;
  size_t end = 0;
  RootedName where;
  if (!LocateRemote(a, kStatusNotFound, &remote, &end, &where)) return;
  int fd = openat(where.dirFd, where.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return AddText(a, kStatusNotFound, remote);
    if (errno == ELOOP) return AddText(a, kStatusBadName, remote + ": a symbolic link");
    return AddText(a, kStatusUnreadable, remote + ": " + std::strerror(errno));
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return AddText(a, kStatusUnreadable, remote + ": not a regular file");
  }
  ssize_t have = Fill(fd, a.current, 0);
  if (have < 0) {
    int err = errno;
    close(fd);
    return AddText(a, kStatusUnreadable, remote + ": " + std::strerror(err));
  }
  if (have == 0) {
    close(fd);
    return AddText(a, kStatusEmpty, remote);
  }
  a.fd = fd;
  a.fetch = true;
  a.code = 0;
  a.what = "fetch " + Quoted(remote);
}

void ServeSend(Active &a) {
  std::string remote;
  size_t end = 0;
  RootedName where;
  if (!LocateRemote(a, kStatusWriteFailed, &remote, &end, &where)) return;
  const Event &e = a.req;
  struct stat existing;
  if (fstatat(where.dirFd, where.leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(existing.st_mode))
    return AddText(a, kStatusBadName, remote + ": a symbolic link");
  // Written under a short temporary name beside it and renamed into place,
  // so the file appears whole and a name that fits its directory always
  // fits; the rename replaces a link, never follows it.
  std::string temp = PartTempName();
  int fd = openat(where.dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0644);
  if (fd < 0) return AddText(a, kStatusWriteFailed, remote + ": " + std::strerror(errno));
  const uint8_t *content = e.data.data() + end + 1;
  size_t length = e.data.size() - end - 1, done = 0;
  bool written = true;
  while (done < length) {
    ssize_t n = write(fd, content + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  int saved = errno;
  if (close(fd) != 0) written = false;
  if (!written || renameat(where.dirFd, temp.c_str(), where.dirFd, where.leaf.c_str()) != 0) {
    if (written) saved = errno;
    unlinkat(where.dirFd, temp.c_str(), 0);
    return AddText(a, kStatusWriteFailed, remote + ": " + std::strerror(saved));
  }
  std::string text = "stored " + remote + " (" + std::to_string(length) + " bytes)";
  if (e.data.size() >= kRequestIntake)
    text += "; it filled the whole request intake and may have been cut";
  a.ready.push_back({kStatusOk, std::vector<uint8_t>(text.begin(), text.end()), true});
  a.code = kStatusOk;
  a.what = "stored " + Quoted(remote) + " (" + std::to_string(length) + " bytes)";
}

void ServeEcho(Active &a) {
  // An empty part is never written, so an empty body is answered with one
  // zero byte: the requester gets an answer instead of a timeout.
  a.echo = a.req.data.empty() ? std::vector<uint8_t>{0} : a.req.data;
  a.code = static_cast<uint32_t>(a.req.code);
  a.what = "echo";
}

std::string DirPathOf(const Event &e) { return DirPath(e.dirName ? *e.dirName : ""); }

// Starts the answer to a request taken in.
void Begin(const Event &e, const std::string &responseName) {
  g_active.emplace_back();
  Active &a = g_active.back();
  a.req = e;
  a.dirPath = DirPathOf(e);
  a.responseName = responseName;
  a.deadline = Clock::now() + std::chrono::milliseconds(PartTimeout());
  if (e.code == kWireFileFetch)
    ServeFetch(a);
  else if (e.code == kWireFileSend)
    ServeSend(a);
  else
    ServeEcho(a);
}

struct Queued {
  Event e;
  std::string responseName;
};
std::deque<Queued> g_waiting;

void StartWaiting() {
  for (auto it = g_waiting.begin(); it != g_waiting.end();) {
    // One answer at a time per response file: parts of two would mix.
    bool busy = false;
    std::string dir = DirPathOf(it->e);
    for (auto &a : g_active)
      busy = busy || (!a.finished && a.dirPath == dir && a.responseName == it->responseName);
    if (busy) {
      ++it;
      continue;
    }
    Begin(it->e, it->responseName);
    it = g_waiting.erase(it);
  }
}

void StepAll() {
  for (auto it = g_active.begin(); it != g_active.end();) {
    if (Step(*it))
      it = g_active.erase(it);
    else
      ++it;
  }
}

// A mailbox that is still there after the library took it in, holding the
// same request: the library could not delete it.
bool MailboxStuck(const Event &e, const std::string &dirPath) {
  std::string path = dirPath + "/" + g_options->comm.socket;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t h[kRequestHeaderSize];
  ssize_t got = read(fd, h, sizeof h);
  close(fd);
  if (got != static_cast<ssize_t>(sizeof h)) return false;
  DecodedMessage m = DecodeMessage(h, sizeof h, MessageKind::Request);
  return m.requestId == e.requestId && m.senderName == e.peerName;
}

void OnEvent(const Event &e) {
  if (e.kind == CE_IDLE) return;
  // The SLB scan copies every SLB file it reports: those copies go at once.
  if (e.kind == CE_SLB) DropCopies();
  if (e.kind != CE_REQUEST) {
    if (g_options->comm.verbosity >= 2 || (e.kind == CE_ERROR && !Quiet()))
      Report(EventLine(e, false), EventLine(e, true));
    return;
  }
  std::string name;
  if (!LearnResponseName(e, &name)) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08ld.rsp", static_cast<long>(e.requestId));
    name = std::string(buf).substr(0, 12);
  }
  std::string dirPath = DirPathOf(e);
  auto stuck = g_stuck.find(dirPath);
  if (stuck != g_stuck.end()) {
    if (stuck->second == std::make_pair(e.requestId, e.peerName)) {
      // A copy of a request already taken: its record goes, unanswered.
      DropRecord(e);
      if (!MailboxStuck(e, dirPath)) g_stuck.erase(stuck);
      return;
    }
    g_stuck.erase(stuck);
  }
  if (!Quiet()) Report(EventLine(e, false), EventLine(e, true));
  if (MailboxStuck(e, dirPath)) {
    g_stuck[dirPath] = {e.requestId, e.peerName};
    std::string why = access(dirPath.c_str(), W_OK) != 0 ? std::strerror(errno)
                                                         : "the file system kept it";
    Report("intake   dir=" + DirLabel(e) + " the mailbox " + Quoted(g_options->comm.socket) +
               " could not be deleted (" + why +
               "): the library takes the same request in again at every scan; it is answered "
               "once and its copies are ignored until the mailbox changes",
           "{\"event\":\"stuck\",\"dirName\":" +
               (e.dirName ? JsonString(*e.dirName) : std::string("null")) +
               ",\"mailbox\":" + JsonString(g_options->comm.socket) +
               ",\"reason\":" + JsonString(why) + "}");
  }
  g_waiting.push_back({e, name});
  // Ends the loop's wait at once: the answer goes out as soon as the
  // callback has returned.
  YxHostQuit(1);
}

// A private directory for the carbon copies, unless the configuration
// names one of its own.
std::string MakeCcDir() {
  const char *tmp = getenv("TMPDIR");
  std::string base = tmp && *tmp && std::strpbrk(tmp, "=;") == nullptr ? tmp : "/tmp";
  std::string pattern = base + "/yxcomm-serve-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) return "";
  std::string dir = buf.data();
  if (dir.size() > 200) {
    rmdir(dir.c_str());
    return "";
  }
  return dir;
}

void RemoveCcDir(const std::string &dir) {
  if (dir.empty()) return;
  DropCopies();
  rmdir(dir.c_str());
}


}  // namespace

int ServeMain(int argc, char **argv) {
  Args args;
  std::string error;
  auto defs = CommonOptionDefs();
  defs.push_back({"root", true});
  defs.push_back({"part-size", true});
  defs.push_back({"part-timeout", true});
  if (!args.Parse(argc, argv, 2, defs, &error)) return UsageError("serve", error);
  if (args.Has("help")) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  static Options o;
  if (!ReadCommon(args, "SERVER", &o.comm, &error)) return UsageError("serve", error);
  if (args.positional().size() != 1) return UsageError("serve", "needs exactly one DIR");
  o.comm.mainDir = args.positional()[0];
  o.root = args.Get("root");
  if (args.Has("part-size")) {
    uint32_t n = 0;
    if (!ParseNumber(args.Get("part-size"), kResponseIntake, &n) || n == 0)
      return UsageError("serve", "--part-size needs 1 to 16384");
    o.partSize = n;
  }
  o.partTimeoutMs = o.comm.timeoutMs;
  if (args.Has("part-timeout") &&
      !ParseNumber(args.Get("part-timeout"), 0x7fffffff, &o.partTimeoutMs))
    return UsageError("serve", "--part-timeout needs a number of milliseconds");
  if (args.Has("root")) {
    struct stat st;
    std::string why = o.root.empty()                  ? "the path is empty"
                      : stat(o.root.c_str(), &st) != 0 ? std::strerror(errno)
                      : !S_ISDIR(st.st_mode)           ? "not a directory"
                                                       : "";
    if (!why.empty()) {
      std::fprintf(stderr, "yxcomm serve: --root %s: %s\n", Quoted(o.root).c_str(), why.c_str());
      return kExitNetwork;
    }
  }
  g_options = &o;
  // A stop that comes while the library itself waits (an answer part whose
  // file name was taken after it was looked at) ends the process there.
  InstallStopSignals([] {
    RemoveCcDir(g_options->ccDir);
    LogLine(std::string("stopped  by ") + StopSignalName() +
                " inside the library's wait for an answer part",
            std::string("{\"event\":\"stopped\",\"signal\":\"") + StopSignalName() + "\"}",
            g_options->comm.json);
  });
  if (!ConfigHasKey(o.comm.rawConfig, "CCDir")) {
    o.ccDir = MakeCcDir();
    if (!o.ccDir.empty())
      o.comm.rawConfig += (o.comm.rawConfig.empty() ? "CCDir=" : ";CCDir=") + o.ccDir;
  }
  if (int status = StartComm("serve", o.comm, 1)) {
    RemoveCcDir(o.ccDir);
    return status;
  }
  SetEventSink(OnEvent);
  Report("serving socket " + o.comm.socket + " in " + Quoted(o.comm.mainDir) +
             (o.root.empty() ? " (no files)" : " with files from " + Quoted(o.root)),
         "{\"event\":\"ready\",\"socketName\":" + JsonString(o.comm.socket) +
             ",\"dir\":" + JsonString(o.comm.mainDir) + ",\"root\":" + JsonString(o.root) + "}");
  while (!StopRequested()) {
    // Short turns while answers wait for their claims; the callback ends a
    // long one as soon as a request came in.
    YxHostRunFor(g_active.empty() && g_waiting.empty() ? 20 : 2);
    StartWaiting();
    StepAll();
  }
  size_t unfinished = g_active.size() + g_waiting.size();
  for (auto &a : g_active) GiveUp(a, "given up: serve was stopped");
  g_active.clear();
  for (auto &q : g_waiting) DropRecord(q.e);
  g_waiting.clear();
  CloseComm();
  RemoveCcDir(o.ccDir);
  const char *sig = StopSignalName();
  Report(std::string("stopped  by ") + sig + ": " + std::to_string(g_answered) + " answers sent, " +
             std::to_string(g_givenUp) + " given up, " + std::to_string(unfinished) +
             " unfinished",
         std::string("{\"event\":\"stopped\",\"signal\":\"") + sig +
             "\",\"answered\":" + std::to_string(g_answered) +
             ",\"givenUp\":" + std::to_string(g_givenUp) +
             ",\"unfinished\":" + std::to_string(unfinished) + "}");
  return StopExitStatus();
}

const char *ServeHelp() { return kUsage; }

}  // namespace yxcli
