// yxcomm serve: answers every request that reaches its socket. This file
// takes requests in and runs the loop; serve_answer.cpp writes the answers.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/serve_answer.h"
#include "commands/serve_log.h"
#include "commands/serve_copies.h"
#include "commands/serve_turns.h"
#include "host/host.h"
#include "host/wakes.h"
#include "rules/dump.h"
#include "rules/options.h"
#include "rules/protocol.h"
#include "rules/text.h"
#include "system/system.h"

namespace yxcli {

namespace {

const char kUsage[] =
    "usage: yxcomm serve DIR [--socket NAME] [--root FILES] [--no-clobber]\n"
    "                        [--part-size N] [--part-timeout MS] [--dir NAME=PATH]...\n"
    "                        [--scan MS] [--per-scan N] [--timeout MS] [--log FILE]\n"
    "                        [--log-body N|all] [--config STRING] [--json]\n"
    "                        [--quiet | --verbose]\n"
    "       yxcomm serve --args-file FILE [more of the above]\n"
    "\n"
    "Answers every request that reaches socket NAME (default SERVER) in DIR and\n"
    "in every --dir directory, until it is stopped (SIGINT, SIGTERM, SIGHUP):\n"
    "  code 1 (file fetch)  the named file under FILES: code 0 and its content,\n"
    "                       or a non-zero status and the reason in words\n"
    "  code 2 (file send)   stores the content under FILES; code 0 when stored;\n"
    "                       with --no-clobber a name that holds a file already\n"
    "                       is refused (status 6) and the file kept\n"
    "  any other code       echoed: the same code and body, in parts of at most\n"
    "                       N body bytes (default 16384)\n"
    "Remote names must stay inside FILES: no absolute path, no \"..\", and no\n"
    "symbolic link anywhere on the way below FILES (FILES itself may be one).\n"
    "Without --root every file request is refused with a status.\n"
    "Several serve processes may serve one socket in one directory (on one\n"
    "machine or several that share it) to share its load: each request is taken\n"
    "in by one of them and answered once, by that one; give them the same\n"
    "FILES. A serve that is killed loses the requests it had taken in.\n"
    "An answer of many parts never holds up the others: each part is written\n"
    "once the requester has claimed the one before, and a part left unclaimed\n"
    "for --part-timeout MS (default: the --timeout, 10000) gives the answer up,\n"
    "with a log line. A fetch's file is opened again for each part, so answers\n"
    "waiting for their claims hold no descriptors, however many a peer starts;\n"
    "one whose file was replaced meanwhile ends with status 4.\n"
    "Every log line starts with the time (UTC); --json puts it\n"
    "in \"time\". --quiet logs only failures, start and stop; --verbose adds\n"
    "the SLB events. Of each body the log shows the first N bytes (--log-body,\n"
    "default 64; all: the whole body), and says how many more there were\n"
    "(\"bodyShown\" with --json). The log goes to standard output, or with\n"
    "--log FILE is appended to FILE, which SIGUSR1 opens again (for logrotate:\n"
    "move the file away, then send serve SIGUSR1), with a \"reopen\" line in\n"
    "both files. A log that cannot be written (a reader that went away) is\n"
    "reported once on standard error, and serving goes on without it. A reader\n"
    "that stops reading never holds serving up: up to 1 MiB of log waits for\n"
    "it, and beyond that lines are dropped, and a \"dropped\" line tells how\n"
    "many once the log moves again.\n"
    "A stop signal ends it within a second, a log that nobody reads among it:\n"
    "unfinished answers are given up, and a last line counts the answers sent,\n"
    "given up, failed and unfinished (what of the log was not written is said\n"
    "on standard error); a second signal does not cut that short. SIGHUP is\n"
    "a stop signal, as for every command; SIGUSR1 reopens the log.\n"
    "A request whose response name holds a control character is not answered\n"
    "(a failed answer, with a log line).\n"
    "Idle, it sleeps until a request comes (woken by the system's change\n"
    "notices) or the --scan timer (default 50 ms) runs. A directory whose\n"
    "changes are not told (--no-wake aside: inotify's limits reached, a file\n"
    "system that tells none) is polled every --scan MS: a \"wakes\" line says\n"
    "so, and again when its watch holds.\n"    "Each scan cycle takes in one request and hands over one claimed response;\n"
    "with --per-scan N (1 to 1024; MessagesPerScan=N for the library) it takes\n"
    "in up to N requests, one per directory in turn, and so many responses, the\n"
    "oldest first: a polled serve of many busy directories then answers up to N\n"
    "of them each --scan MS instead of one.\n"
    "The request event does not tell the response name a request carried: serve\n"
    "reads it from the library's carbon copy of the request, in a private\n"
    "directory under $TMPDIR that it empties at every intake and removes at the\n"
    "end. A copy holds what the library reads of a file (a request's header and\n"
    "4096 bytes of body), so a mailbox of any size costs no more time or room.\n"
    "When that directory cannot be made ($TMPDIR missing, not a directory, not\n"
    "writable) serve does not start (exit 2, with the reason): without it every\n"
    "response name would be guessed.\n"
    "At the start it removes those that serve processes killed before (SIGKILL)\n"
    "left behind: yxcomm-serve-PID-* of this user whose process is gone.\n"
    "With a CCDir of your own in --config it assumes the name the library's\n"
    "senders use, %08ld.rsp of the request id.\n"
    "--args-file FILE reads arguments from FILE before those of the command\n"
    "line, whose options win: one a line, \"--NAME VALUE\" (the value is the\n"
    "rest of the line, blanks inside kept, no quotes), \"--NAME=VALUE\" or\n"
    "\"--NAME\", and DIR on a line of its own; empty lines and lines that start\n"
    "with \"#\" are left out. A file that cannot be read, or a wrong line, stops\n"
    "serve before it starts (exit 64; the message names the line).\n"
    "The Debian package's systemd unit yxcomm-serve@NAME.service runs\n"
    "  yxcomm serve --args-file /etc/yxcomm/serve-NAME.conf\n"
    "as the system user yxcomm, its log in the journal (journalctl -u\n"
    "yxcomm-serve@NAME), restarted when it fails, stopped by SIGTERM; its\n"
    "private directory goes in /run/yxcomm-serve/NAME. A sample file:\n"
    "/usr/share/doc/yxcomm32/examples/serve-example.conf.\n"
    "Exit status: 130 stopped by SIGINT, 143 stopped by SIGTERM, 129 stopped by\n"
    "SIGHUP, 2 a directory, FILES, the private directory or the --log FILE\n"
    "cannot be used (the message says why), 64 the command line or the\n"
    "--args-file FILE is wrong.\n";

// The most --per-scan takes: the library's bound of MessagesPerScan.
constexpr uint32_t kMaxPerScan = 1024;

// The state of a serve run, set up by ServeMain and changed only on the
// main thread (the event callback runs inside the loop's calls).
const ServeOptions *g_options = nullptr;
std::unique_ptr<Answers> g_answers;
std::unique_ptr<LibraryWakes> g_wakes;
// Mailboxes the library could not delete, by path: the request they hold
// (id and sender) is answered once, and its copies are ignored.
std::map<std::string, std::pair<int32_t, std::string>> g_stuck;

bool Quiet() { return g_options->comm.verbosity == 0; }

// A mailbox that is still there after the library took it in, holding the
// same request: the library could not delete it.
bool MailboxStuck(const Event &e, const std::string &dirPath) {
  uint8_t h[kRequestHeaderSize];
  size_t got = 0;
  if (!ReadHead(dirPath + "/" + g_options->comm.socket, h, sizeof h, &got) || got != sizeof h)
    return false;
  DecodedMessage m = DecodeMessage(h, sizeof h, MessageKind::Request);
  return m.requestId == e.requestId && m.senderName == e.peerName;
}

// Whether `e` is a copy of a request already taken from a stuck mailbox,
// which is dropped unanswered; notes a mailbox that has just got stuck.
bool TakenBefore(const Event &e, const std::string &dirPath) {
  auto stuck = g_stuck.find(dirPath);
  if (stuck != g_stuck.end()) {
    if (stuck->second == std::make_pair(e.requestId, e.peerName)) {
      DropRecord(e);
      if (!MailboxStuck(e, dirPath)) g_stuck.erase(stuck);
      return true;
    }
    g_stuck.erase(stuck);
  }
  return false;
}

void NoteIfStuck(const Event &e, const std::string &dirPath) {
  if (!MailboxStuck(e, dirPath)) return;
  g_stuck[dirPath] = {e.requestId, e.peerName};
  std::string why = WhyNotRemovable(dirPath, g_options->comm.socket);
  LogRecord r("stuck", "intake  ");
  r.Dir(e.dirName)
      .Put("mailbox", JsonString(g_options->comm.socket),
           " the mailbox " + Quoted(g_options->comm.socket))
      .Put("reason", JsonString(why),
           " could not be deleted (" + why +
               "): the library takes the same request in again at every scan; it is answered "
               "once and its copies are ignored until the mailbox changes");
  ServeLog(r, *g_options);
}

void OnEvent(const Event &e) {
  // Every timer cycle raises it, right after it has set the watches again.
  if (e.kind == CE_IDLE) {
    g_wakes->Look();
    return;
  }
  // The SLB scan copies every SLB file it reports: those copies go at once.
  if (e.kind == CE_SLB) DropCopies(g_options->ccDir);
  if (e.kind != CE_REQUEST) {
    if (g_options->comm.verbosity >= 2 || (e.kind == CE_ERROR && !Quiet()))
      ServeLog(EventRecord(e, g_options->logBody), *g_options);
    return;
  }
  std::string name;
  if (!LearnResponseName(g_options->ccDir, e, &name)) name = DefaultResponseName(e.requestId);
  std::string dirPath = DirPath(e.dirName ? *e.dirName : "");
  if (TakenBefore(e, dirPath)) return;
  if (!Quiet()) ServeLog(EventRecord(e, g_options->logBody), *g_options);
  NoteIfStuck(e, dirPath);
  g_answers->Queue(e, name, dirPath);
  // Ends the loop's wait at once: the answer goes out as soon as the
  // callback has returned.
  EndTurn();
}

LogRecord Stopped(const char *signal) {
  LogRecord r("stopped", "stopped ");
  r.Put("signal", JsonString(signal), std::string(" by ") + signal);
  return r;
}

}  // namespace

int ServeMain(int argc, char **argv) {
  static ServeOptions o;
  const std::vector<OptionDef> own = {{"root", true},      {"part-size", true},
                                      {"part-timeout", true}, {"no-clobber", false},
                                      {"log", true},        {"log-body", true},
                                      {"per-scan", true},   {"args-file", true}};
  // The words of --args-file come before the command line's, so that an
  // option typed by hand wins over the file's (the last one given counts).
  std::vector<std::string> words(argv, argv + std::min(argc, 2));
  Args first;
  std::vector<OptionDef> all = CommonOptionDefs();
  all.insert(all.end(), own.begin(), own.end());
  std::string error;
  if (first.Parse(argc, argv, 2, all, &error) && !first.Has("help") && !first.Has("version") &&
      first.Has("args-file")) {
    if (first.GetAll("args-file").size() > 1)
      return UsageError("serve", "--args-file is given twice");
    const std::string path = first.Get("args-file");
    if (!ReadArgsFile(path, all, "args-file", &words, &error)) {
      std::fprintf(stderr, "yxcomm serve: --args-file %s: %s\n", Quoted(path).c_str(),
                   error.c_str());
      return kExitUsage;
    }
  }
  words.insert(words.end(), argv + std::min(argc, 2), argv + argc);
  std::vector<char *> spliced;
  for (std::string &w : words) spliced.push_back(&w[0]);
  spliced.push_back(nullptr);
  argc = static_cast<int>(words.size());
  argv = spliced.data();
  Args args;
  int early = kExitOk;
  if (!ParseCommand("serve", kUsage, argc, argv, own, "SERVER", &args, &o.comm, &early))
    return early;
  if (args.positional().size() != 1) return UsageError("serve", "needs exactly one DIR");
  o.comm.mainDir = args.positional()[0];
  o.root = args.Get("root");
  o.noClobber = args.Has("no-clobber");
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
  if (args.Has("log-body")) {
    uint32_t n = 0;
    if (args.Get("log-body") == "all")
      o.logBody = static_cast<size_t>(-1);
    else if (ParseNumber(args.Get("log-body"), 0x7fffffff, &n))
      o.logBody = n;
    else
      return UsageError("serve", "--log-body needs a number of bytes or \"all\"");
  }
  if (args.Has("per-scan")) {
    uint32_t n = 0;
    if (!ParseNumber(args.Get("per-scan"), kMaxPerScan, &n) || n == 0)
      return UsageError("serve", "--per-scan needs 1 to 1024");
    // A MessagesPerScan of --config wins, as its keys win over every option;
    // ours goes first, where a raw string that ends in a key without a value
    // cannot take it as its value.
    if (!ConfigHasKey(o.comm.rawConfig, "MessagesPerScan"))
      o.comm.rawConfig = "MessagesPerScan=" + std::to_string(n) +
                         (o.comm.rawConfig.empty() ? "" : ";" + o.comm.rawConfig);
  }
  if (args.Has("log")) {
    o.logFile = args.Get("log");
    if (o.logFile.empty()) return UsageError("serve", "--log needs a file");
  }
  if (args.Has("root")) {
    FileFacts facts;
    std::string why = o.root.empty()                   ? "the path is empty"
                      : !LookAt(o.root, &facts, true) ? std::strerror(errno)
                      : !facts.directory              ? "not a directory"
                                                      : "";
    if (!why.empty()) {
      std::fprintf(stderr, "yxcomm serve: --root %s: %s\n", Quoted(o.root).c_str(), why.c_str());
      return kExitNetwork;
    }
  }
  if (!OpenLogFile(o)) return kExitNetwork;
  g_options = &o;
  // A stop that comes while the library itself waits (an answer part whose
  // file name was taken after it was looked at) ends the process there.
  InstallStopSignals("serve", [] {
    RemoveCopyDir(g_options->ccDir);
    LogLine(Stopped(StopSignalName()).Words(" inside the library's wait for an answer part"),
            g_options->comm.json);
  });
  CatchReopenRequests();
  if (!ConfigHasKey(o.comm.rawConfig, "CCDir")) {
    const size_t orphans = RemoveOrphanCopyDirs();
    if (orphans > 0 && !Quiet())
      ServeLog(LogRecord("orphans", "cleaned ")
                   .Put("removed", std::to_string(orphans),
                        " " + std::to_string(orphans) + " private director" +
                            (orphans == 1 ? "y" : "ies") +
                            " of serve processes that are gone from " + Quoted(CopyDirBase())),
               o);
    // Without the copies every response name would be guessed, and a
    // peer's own name would then hold serve in the library's wait for a
    // part it never claims: serve does not start.
    std::string why;
    o.ccDir = MakeCopyDir(&why);
    if (o.ccDir.empty()) {
      std::fprintf(stderr, "yxcomm serve: %s\n", why.c_str());
      return kExitNetwork;
    }
    o.comm.rawConfig += (o.comm.rawConfig.empty() ? "CCDir=" : ";CCDir=") + o.ccDir;
  }
  if (int status = StartComm("serve", o.comm, 1)) {
    RemoveCopyDir(o.ccDir);
    return status;
  }
  g_answers = std::make_unique<Answers>(o);
  SetEventSink(OnEvent);
  LogRecord ready("ready", "serving");
  ready.Put("socketName", JsonString(o.comm.socket), " socket " + o.comm.socket)
      .Put("dir", JsonString(o.comm.mainDir), " in " + Quoted(o.comm.mainDir))
      .Put("root", JsonString(o.root),
           o.root.empty() ? " (no files)" : " with files from " + Quoted(o.root));
  ServeLog(ready, o);
  std::vector<std::string> dirNames;
  for (auto &d : o.comm.dirs) dirNames.push_back(d.first);
  g_wakes = std::make_unique<LibraryWakes>(dirNames, o.comm.wake, o.comm.scanMs,
                                           [](const LogRecord &r) { ServeLog(r, *g_options); });
  g_wakes->Look();
  while (!StopRequested()) {
    // While answers wait for their claims, a turn ends as soon as the
    // library has moved (a claim is a change it wakes on), at the latest
    // after 2 ms. With none, the loop sleeps until there is work: the
    // callback ends the turn as soon as a request came in, and a stop
    // signal wakes it.
    if (g_answers->Idle())
      RunLoopFor(60000);
    else
      RunLoopOnce(2);
    ReopenLogIfAsked(o);
    g_answers->Turn();
  }
  size_t unfinished = g_answers->StopAll();
  CloseComm();
  RemoveCopyDir(o.ccDir);
  size_t answered = g_answers->answered(), givenUp = g_answers->givenUp(),
         failed = g_answers->failed();
  LogRecord stopped = Stopped(StopSignalName());
  stopped
      .Put("answered", std::to_string(answered),
           ": " + std::to_string(answered) + " answers sent")
      .Put("givenUp", std::to_string(givenUp), ", " + std::to_string(givenUp) + " given up")
      .Put("failed", std::to_string(failed), ", " + std::to_string(failed) + " failed")
      .Put("unfinished", std::to_string(unfinished),
           ", " + std::to_string(unfinished) + " unfinished");
  ServeLog(stopped, o);
  return StopExitStatus();
}

const char *ServeHelp() { return kUsage; }

}  // namespace yxcli
