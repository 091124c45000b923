// yxcomm serve: answers every request that reaches its socket.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

#include "commands.h"
#include "host.h"
#include "options.h"
#include "protocol.h"
#include "rootpath.h"
#include "text.h"
#include "yxcomm_host.h"

namespace yxcli {

namespace {

const char kUsage[] =
    "usage: yxcomm serve DIR [--socket NAME] [--root FILES] [--part-size N]\n"
    "                        [--dir NAME=PATH]... [--scan MS] [--timeout MS]\n"
    "                        [--config STRING] [--json]\n"
    "\n"
    "Answers every request that reaches socket NAME (default SERVER) in DIR and\n"
    "in every --dir directory, until it is stopped (SIGINT or SIGTERM):\n"
    "  code 1 (file fetch)  the named file under FILES: code 0 and its content,\n"
    "                       or a non-zero status and the reason in words\n"
    "  code 2 (file send)   stores the content under FILES; code 0 when stored\n"
    "  any other code       echoed: the same code and body, in parts of at most\n"
    "                       N body bytes (default 16384)\n"
    "Remote names must stay inside FILES: no absolute path, no \"..\", no link.\n"
    "Without --root every file request is refused with a status.\n";

struct Options {
  CommOptions comm;
  std::string root;
  size_t partSize = kResponseIntake;
};

const Options *g_options = nullptr;
std::deque<Event> g_queue;

void Report(const std::string &text, const std::string &json) {
  PrintLine(g_options->comm.json ? json : text);
}

const char *DirArg(const Event &e) { return e.dirName ? e.dirName->c_str() : nullptr; }

// Sends one part; false when the library did not take it.
bool Part(const Event &e, uint32_t code, const uint8_t *data, size_t length, bool last) {
  return YxCommSendAnswerPart(Comm(), DirArg(e), e.peerName.c_str(), e.requestId, code, data,
                              static_cast<int32_t>(length), last ? 1 : 0) != 0;
}

void ReportAnswer(const Event &e, uint32_t code, size_t parts, size_t bytes, bool ok,
                  const std::string &what) {
  std::string dir = e.dirName ? *e.dirName : "(main)";
  Report(std::string("answer   id=") + std::to_string(e.requestId) + " dir=" + dir +
             " code=" + std::to_string(code) + " parts=" + std::to_string(parts) +
             " bytes=" + std::to_string(bytes) + (ok ? " sent" : " FAILED") +
             (what.empty() ? "" : " (" + what + ")"),
         std::string("{\"event\":\"answer\",\"requestId\":") + std::to_string(e.requestId) +
             ",\"dirName\":" + (e.dirName ? JsonString(*e.dirName) : "null") +
             ",\"code\":" + std::to_string(code) + ",\"parts\":" + std::to_string(parts) +
             ",\"bytes\":" + std::to_string(bytes) + ",\"sent\":" + (ok ? "true" : "false") +
             ",\"note\":" + JsonString(what) + "}");
}

// An answer that carries no content: a status and its reason.
void Refuse(const Event &e, uint16_t status, const std::string &why) {
  std::string text = std::string(StatusWords(status)) + (why.empty() ? "" : ": " + why);
  bool ok = Part(e, status, reinterpret_cast<const uint8_t *>(text.data()), text.size(), true);
  ReportAnswer(e, status, 1, text.size(), ok, text);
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
// request has been refused (and so answered) already; a directory part that
// does not exist is answered with `missing`.
bool LocateRemote(const Event &e, uint16_t missing, std::string *remote, size_t *end,
                  RootedName *where) {
  std::string why;
  if (!RemoteName(e, remote, end)) {
    Refuse(e, kStatusMalformed, "");
    return false;
  }
  if (g_options->root.empty()) {
    Refuse(e, kStatusNoRoot, *remote);
    return false;
  }
  RootCheck check = ResolveInRoot(g_options->root, *remote, where, &why);
  if (check == RootCheck::Ok) return true;
  if (check == RootCheck::Refused)
    Refuse(e, kStatusBadName, *remote + ": " + why);
  else
    Refuse(e, missing, *remote + (why.empty() ? "" : ": " + why));
  return false;
}

void ServeFetch(const Event &e) {
  std::string remote;
  size_t end = 0;
  RootedName where;
  if (!LocateRemote(e, kStatusNotFound, &remote, &end, &where)) return;
  int fd = openat(where.dirFd, where.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Refuse(e, kStatusNotFound, remote);
    if (errno == ELOOP) return Refuse(e, kStatusBadName, remote + ": a symbolic link");
    return Refuse(e, kStatusUnreadable, remote + ": " + std::strerror(errno));
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Refuse(e, kStatusUnreadable, remote + ": not a regular file");
  }
  // Every part but the first starts with the status; each part holds at most
  // what a requester's scan takes of one part. One chunk is read ahead so
  // that the last part is known when it is sent.
  std::vector<uint8_t> current(kResponseIntake), next(kResponseIntake);
  auto fill = [&](std::vector<uint8_t> &buf, size_t offset) -> ssize_t {
    size_t got = offset;
    while (got < buf.size()) {
      ssize_t n = read(fd, buf.data() + got, buf.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
  };
  ssize_t have = fill(current, 0);
  if (have < 0) {
    close(fd);
    return Refuse(e, kStatusUnreadable, remote + ": " + std::strerror(errno));
  }
  if (have == 0) {
    close(fd);
    return Refuse(e, kStatusEmpty, remote);
  }
  size_t parts = 0, bytes = 0;
  bool ok = true;
  for (;;) {
    next[0] = next[1] = 0;  // status 0 ahead of the content of a later part
    ssize_t ahead = fill(next, 2);
    if (ahead < 0) {
      // The content sent so far stays; the last part says what went wrong.
      std::string text = "read error: " + std::string(std::strerror(errno));
      std::vector<uint8_t> fail = {kStatusUnreadable, 0};
      fail.insert(fail.end(), text.begin(), text.end());
      ok = Part(e, 0, current.data(), static_cast<size_t>(have), false) &&
           Part(e, 0, fail.data(), fail.size(), true);
      parts += 2;
      break;
    }
    bool last = ahead == 2;
    ok = Part(e, 0, current.data(), static_cast<size_t>(have), last);
    ++parts;
    bytes += static_cast<size_t>(have) - (parts > 1 ? 2 : 0);
    if (!ok || last) break;
    std::swap(current, next);
    have = ahead;
  }
  close(fd);
  ReportAnswer(e, 0, parts, bytes, ok, "fetch " + remote);
}

void ServeSend(const Event &e) {
  std::string remote;
  size_t end = 0;
  RootedName where;
  if (!LocateRemote(e, kStatusWriteFailed, &remote, &end, &where)) return;
  struct stat existing;
  if (fstatat(where.dirFd, where.leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(existing.st_mode))
    return Refuse(e, kStatusBadName, remote + ": a symbolic link");
  // Written under a temporary name beside it and renamed into place, so the
  // file appears whole; the rename replaces a link, never follows it.
  std::string temp = "." + where.leaf + ".yxpart" + std::to_string(getpid());
  int fd = openat(where.dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0644);
  if (fd < 0) return Refuse(e, kStatusWriteFailed, remote + ": " + std::strerror(errno));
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
    return Refuse(e, kStatusWriteFailed, remote + ": " + std::strerror(saved));
  }
  std::string text = "stored " + remote + " (" + std::to_string(length) + " bytes)";
  if (e.data.size() >= kRequestIntake)
    text += "; it filled the whole request intake and may have been cut";
  bool ok = Part(e, kStatusOk, reinterpret_cast<const uint8_t *>(text.data()), text.size(), true);
  ReportAnswer(e, kStatusOk, 1, text.size(), ok, text);
}

void ServeEcho(const Event &e) {
  // An empty part is never written, so an empty body is answered with one
  // zero byte: the requester gets an answer instead of a timeout.
  static const uint8_t kZero = 0;
  const uint8_t *body = e.data.empty() ? &kZero : e.data.data();
  size_t length = e.data.empty() ? 1 : e.data.size();
  size_t parts = 0, offset = 0;
  bool ok = true;
  while (ok && offset < length) {
    size_t n = std::min(g_options->partSize, length - offset);
    ok = Part(e, static_cast<uint32_t>(e.code), body + offset, n, offset + n == length);
    offset += n;
    ++parts;
  }
  ReportAnswer(e, static_cast<uint32_t>(e.code), parts, length, ok, "echo");
}

void Answer(const Event &e) {
  if (e.code == kWireFileFetch) return ServeFetch(e);
  if (e.code == kWireFileSend) return ServeSend(e);
  ServeEcho(e);
}

}  // namespace

int ServeMain(int argc, char **argv) {
  Args args;
  std::string error;
  auto defs = CommonOptionDefs();
  defs.push_back({"root", true});
  defs.push_back({"part-size", true});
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
  if (args.Has("root")) {
    struct stat st;
    if (o.root.empty() || stat(o.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return UsageError("serve", "--root needs an existing directory: " + o.root);
  }
  if (args.Has("part-size")) {
    uint32_t n = 0;
    if (!ParseNumber(args.Get("part-size"), kResponseIntake, &n) || n == 0)
      return UsageError("serve", "--part-size needs 1 to 16384");
    o.partSize = n;
  }
  g_options = &o;
  InstallStopSignals();
  if (!OpenComm(o.comm, &error) || !OpenSocket(o.comm.socket, 1, &error)) {
    std::fprintf(stderr, "yxcomm serve: %s\n", error.c_str());
    return kExitNetwork;
  }
  // Requests are answered from the main loop, not from inside the callback:
  // an answer of many parts waits for each claim, and the events that come
  // meanwhile only queue up.
  SetEventSink([](const Event &e) {
    if (e.kind == CE_IDLE) return;
    PrintLine(EventLine(e, g_options->comm.json));
    if (e.kind == CE_REQUEST) g_queue.push_back(e);
  });
  Report("serving socket " + o.comm.socket + " in " + o.comm.mainDir +
             (o.root.empty() ? " (no files)" : " with files from " + o.root),
         "{\"event\":\"ready\",\"socketName\":" + JsonString(o.comm.socket) +
             ",\"dir\":" + JsonString(o.comm.mainDir) + ",\"root\":" + JsonString(o.root) + "}");
  while (!StopRequested()) {
    YxHostRunFor(20);
    while (!g_queue.empty() && !StopRequested()) {
      Event e = std::move(g_queue.front());
      g_queue.pop_front();
      Answer(e);
    }
  }
  CloseComm();
  return kExitOk;
}

}  // namespace yxcli
