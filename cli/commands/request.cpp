// yxcomm request, fetch and push: one request each, and its answer.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "commands/commands.h"
#include "host/exchange.h"
#include "host/host.h"
#include "host/transfer.h"
#include "host/withdraw.h"
#include "rules/dump.h"
#include "rules/options.h"
#include "rules/protocol.h"
#include "rules/text.h"
#include "system/system.h"

namespace fs = std::filesystem;

namespace yxcli {

namespace {

const char kRequestUsage[] =
    "usage: yxcomm request DIR TARGET [--kind N] [--data TEXT | --data-file F]\n"
    "                      [--blocking] [--replace] [--in NAME] [--socket NAME]\n"
    "                      [--dir NAME=PATH]... [--scan MS] [--timeout MS]\n"
    "                      [--config STRING] [--json] [--quiet | --verbose]\n"
    "\n"
    "Sends one request with code N (default 0) to socket TARGET in DIR (or in the\n"
    "--dir directory NAME given with --in) and prints each part of the answer as\n"
    "it arrives. The body, --data TEXT or the content of --data-file F alike\n"
    "(F - reads standard input; a pipe such as <(...) is read to its end as\n"
    "well), goes as given up to the 4096 bytes a receiver takes; a longer one\n"
    "is cut there, with a note on standard error. \"--\"\n"
    "ends the options: what follows is DIR and TARGET, even when it starts with\n"
    "a dash.\n"
    "A mailbox holds one request: while another sender's request lies in\n"
    "TARGET's mailbox, this one waits for it to be taken, up to --timeout MS,\n"
    "and is then not sent (exit 2); --replace writes over it at once. yxcomm's\n"
    "senders to one mailbox take turns by a lock file beside it, .yxlock-TARGET,\n"
    "which every user of the directory can take (it is made readable by all);\n"
    "one that this user cannot open is a turn that cannot be had: the request\n"
    "waits as for a full mailbox and is never written without its turn.\n"
    "With its turn the request still never goes over one that a program over\n"
    "the library put there meanwhile: it waits in line beside the mailbox\n"
    "(TARGET.w1, TARGET.w2, ...) until --timeout MS, as the library's own\n"
    "senders with WaitForMailbox=1 do, and then ends as a timeout.\n"
    "--verbose says when a request waits.\n"
    "--blocking waits inside the library's blocking request; when no answer comes\n"
    "in time it asks \"No response from workstation\" on the terminal (Retry or\n"
    "Cancel); without a terminal the answer is Cancel.\n"
    "--timeout MS is how long the library waits for each part (default 10000);\n"
    "0 times out at the first scan. A request that ends early (a timeout, a\n"
    "signal) is withdrawn from the mailbox if it still lies there, with the\n"
    "claim files of its answer; nothing of other senders is touched.\n"
    "--quiet prints only the answer's parts, --verbose also every other event.\n"
    "With --json a request that fails ends with one result object on standard\n"
    "output ({\"event\":\"result\",\"exit\":N,\"message\":...}), as fetch and\n"
    "push do, in place of the words on standard error.\n"
    "A part of another request found under this one's response name is a\n"
    "foreign answer: the library takes it in for this request and waits for\n"
    "nothing more, so the request ends at once and says whose part it was.\n"
    "With --blocking the library drops it instead and waits on for the\n"
    "request's own answer; a note says whose part it dropped.\n"
    "Exit status: 0 the final part arrived, 1 no answer in time\n"
    "(COMMERR:Timeout), 2 the directory cannot be used, became unreachable\n"
    "(COMMERR:Network error), the request could not be sent (the message says\n"
    "why), F cannot be read or standard output could not be written, 4 a\n"
    "foreign answer, 64 the command line is wrong, 130 SIGINT, 143 SIGTERM,\n"
    "129 SIGHUP.\n";

const char kFetchUsage[] =
    "usage: yxcomm fetch DIR TARGET REMOTE LOCAL [--blocking] [--replace] [--in NAME]\n"
    "                    [--socket NAME] [--dir NAME=PATH]... [--scan MS] [--timeout MS]\n"
    "                    [--config STRING] [--json] [--quiet | --verbose]\n"
    "\n"
    "Asks socket TARGET for its file REMOTE and leaves the content at LOCAL.\n"
    "--blocking lets the library itself write the content into a file in the\n"
    "communication directory, which is then moved to LOCAL; of a refusal the\n"
    "library's blocking fetch hands back the status alone, so the message\n"
    "gives the status's own words and says that the peer's were not passed on.\n"
    "Prints one line at the end; on a terminal a progress line while parts\n"
    "arrive; --verbose adds a line per part, --quiet prints only failures.\n"
    "LOCAL must not be a directory; in every mode it is written under a\n"
    "temporary name beside it (.yxpart-PID-N, readable by this user only; a\n"
    "name that is taken is passed by) and renamed into place when the whole\n"
    "file is there, so a fetch that fails leaves an earlier LOCAL as it was.\n"
    "The file keeps the permissions of the LOCAL it replaces (set-id bits\n"
    "aside), and its owner and group where this user may give them (root), as\n"
    "sed -i does; a new LOCAL gets the umask's mode. A LOCAL that is a\n"
    "symbolic link is replaced by the file, the link's target left as it was.\n"
    "A fetch killed by SIGKILL leaves its .yxpart-PID-N beside LOCAL: nothing\n"
    "removes it, since a fetch of another machine or container may be writing\n"
    "one there; remove it when no fetch into that directory runs. LOCAL -\n"
    "writes the content to standard output once it is whole (nothing when the\n"
    "fetch fails; the closing line goes to standard error); a stop signal ends\n"
    "it there too, while nobody reads what it writes. The progress line\n"
    "tells parts, bytes, time and rate: the size is not told ahead.\n"
    "The mailbox, --replace and a foreign answer: as for yxcomm request.\n"
    "Exit status: 0 fetched, 1 no answer in time, 2 a directory or the\n"
    "directory of LOCAL cannot be used, the directory became unreachable,\n"
    "nothing could be sent or standard output could not be written, 3 the peer\n"
    "answered with a status (no such file, refused name, ...), 4 a foreign\n"
    "answer, 64 the command line is wrong (LOCAL a directory among it), 130\n"
    "SIGINT, 143 SIGTERM, 129 SIGHUP.\n";

const char kPushUsage[] =
    "usage: yxcomm push DIR TARGET LOCAL REMOTE [--blocking] [--replace] [--in NAME]\n"
    "                   [--socket NAME] [--dir NAME=PATH]... [--scan MS] [--timeout MS]\n"
    "                   [--config STRING] [--json] [--quiet | --verbose]\n"
    "\n"
    "Sends the file LOCAL to socket TARGET, to be stored as REMOTE. A copy of LOCAL\n"
    "goes into the communication directory, under a short name of its own\n"
    "(yHHHH.yx, as a blocking fetch's file), where the library sends and deletes\n"
    "it; LOCAL itself is left alone (a pipe such as <(...) is read to its\n"
    "end). A receiver takes at most 4096 bytes of a request, remote name and\n"
    "its zero byte included: a larger file is refused before anything is sent.\n"
    "The mailbox, --replace and a foreign answer: as for yxcomm request.\n"
    "Exit status: 0 stored, 1 no answer in time, 2 LOCAL or a directory cannot\n"
    "be used, the directory became unreachable, nothing could be sent or\n"
    "standard output could not be written, 3 the peer refused (a status), 4 a\n"
    "foreign answer, 64 the command line is wrong, 130 SIGINT, 143 SIGTERM, 129 SIGHUP.\n";

// What the three have in common after the common options: DIR TARGET and
// more arguments, to `positional` in all, and --in naming a --dir.
bool CheckRequestLine(const char *command, const Args &args, size_t positional,
                      CommOptions *comm, std::string *error) {
  if (args.positional().size() != positional) {
    *error = std::string(command) + " needs " + std::to_string(positional) + " arguments";
    return false;
  }
  comm->mainDir = args.positional()[0];
  if (!CheckPlainName("the target socket name", args.positional()[1], kSocketNameMax, error))
    return false;
  if (args.Has("in")) {
    std::string in = args.Get("in");
    if (!CheckPlainName("the --in name", in, kDirNameMax, error)) return false;
    bool known = false;
    for (auto &d : comm->dirs) known = known || d.first == in;
    if (!known) {
      *error = "--in " + in + " names no directory given with --dir " + in + "=PATH";
      return false;
    }
  }
  return true;
}

// The start of request, fetch and push: false when the run ends there,
// with its exit status in *early.
bool ParseRequestLine(const char *command, const char *usage, int argc, char **argv,
                      std::vector<OptionDef> extra, size_t positional, Args *args,
                      CommOptions *comm, int *early) {
  extra.push_back({"blocking", false});
  extra.push_back({"in", true});
  extra.push_back({"replace", false});
  if (!ParseCommand(command, usage, argc, argv, extra, "CLIENT", args, comm, early)) return false;
  // Under the turn that yxcomm's senders take by the lock file, the library
  // publishes without replacing: a request that a program over the library
  // put into the mailbox meanwhile is waited for, not written over.
  comm->waitForMailbox = !args->Has("replace");
  std::string error;
  if (CheckRequestLine(command, *args, positional, comm, &error)) return true;
  *early = UsageError(command, error);
  return false;
}

// A fetch's or a push's arguments: DIR TARGET, then REMOTE LOCAL for a
// fetch and LOCAL REMOTE for a push.
Transfer TransferOf(const Args &args, const CommOptions &comm, bool fetch) {
  Transfer t;
  t.dirName = args.Get("in");
  t.target = args.positional()[1];
  t.remote = args.positional()[fetch ? 2 : 3];
  t.local = args.positional()[fetch ? 3 : 2];
  t.blocking = args.Has("blocking");
  t.guardMs = GuardMs(comm);
  t.json = comm.json;
  t.verbosity = comm.verbosity;
  t.mailboxWaitMs = comm.timeoutMs;
  t.replace = args.Has("replace");
  return t;
}

// Opens the library after checking every directory; on a stop signal during
// a wait inside the library, what the run left behind is withdrawn first.
int Start(const char *command, const CommOptions &comm) {
  std::string name = command;
  InstallStopSignals(command, [name] {
    std::string taken = WithdrawAll();
    std::fprintf(stderr, "yxcomm %s: stopped by %s%s\n", name.c_str(), StopSignalName(),
                 taken.empty() ? "" : ("; withdrew " + taken).c_str());
  });
  InstallPromptHandler();
  return StartComm(command, comm, 2);
}

// Events that are not the answer: shown only with --verbose, errors always.
// `toStderr` while standard output carries a fetched file's content.
EventSink Printer(const CommOptions &comm, bool toStderr = false) {
  bool json = comm.json;
  int verbosity = comm.verbosity;
  return [json, verbosity, toStderr](const Event &e) {
    if (e.kind == CE_IDLE) return;
    if (!(verbosity >= 2 || (e.kind == CE_ERROR && verbosity >= 1))) return;
    if (toStderr)
      std::fprintf(stderr, "%s\n", EventLine(e, json).c_str());
    else
      PrintLine(EventLine(e, json));
  };
}

EventSink PartPrinter(const CommOptions &comm) {
  bool json = comm.json;
  return [json](const Event &e) { PrintLine(EventLine(e, json)); };
}

// The outcome of a transfer: a line on standard output when it worked, on
// standard error when not; one JSON object with --json.
// With the content on standard output (LOCAL -) the line goes to standard
// error.
void ReportResult(const char *command, const TransferResult &result, bool json, bool quiet,
                  bool contentOnStdout = false) {
  if (json) {
    std::string line = LogRecord("result", "")
                           .Number("exit", nullptr, result.exit)
                           .Put("message", JsonString(result.message), "")
                           .Json();
    if (contentOnStdout)
      std::fprintf(stderr, "%s\n", line.c_str());
    else
      PrintLine(line);
  } else if (result.exit == kExitOk) {
    if (quiet) return;
    if (contentOnStdout)
      std::fprintf(stderr, "yxcomm %s: %s\n", command, result.message.c_str());
    else
      PrintLine(result.message);
  } else {
    std::fprintf(stderr, "yxcomm %s: %s\n", command, result.message.c_str());
  }
}

}  // namespace

int RequestMain(int argc, char **argv) {
  Args args;
  CommOptions comm;
  int early = kExitOk;
  if (!ParseRequestLine("request", kRequestUsage, argc, argv,
                        {{"kind", true}, {"data", true}, {"data-file", true}}, 2, &args, &comm,
                        &early))
    return early;
  AsyncRequest r;
  r.dirName = args.Get("in");
  r.target = args.positional()[1];
  r.guardMs = GuardMs(comm);
  r.mailboxWaitMs = comm.timeoutMs;
  r.replace = args.Has("replace");
  r.onWait = WaitNote(comm.json, comm.verbosity);
  uint32_t kind = 0;
  if (args.Has("kind") && !ParseNumber(args.Get("kind"), 65535, &kind))
    return UsageError("request", "--kind needs 0 to 65535");
  r.kind = kind;
  // Mode 1: the body goes into the file as given, whatever the kind.
  r.mode = 1;
  if (args.Has("data") && args.Has("data-file"))
    return UsageError("request", "--data and --data-file exclude each other");
  if (args.Has("data")) {
    std::string d = args.Get("data");
    r.data.assign(d.begin(), d.end());
  } else if (args.Has("data-file")) {
    std::string path = args.Get("data-file");
    // "-" is standard input, whatever it is (a pipe, a terminal): read to
    // its end or to what a receiver takes.
    // A pipe (<(...)) is read as standard input is; a file that cannot be
    // read is refused as push refuses its LOCAL.
    const bool fromStdin = path == "-";
    int fd = fromStdin ? kStandardInput : OpenData(path);
    if (fd < 0) {
      std::fprintf(stderr, "yxcomm request: cannot read %s: %s\n", path.c_str(),
                   std::strerror(errno));
      return kExitNetwork;
    }
    // More than a receiver takes is never sent, so a huge file is not held
    // in memory: one byte beyond the intake tells that it is cut.
    r.data.resize(kRequestIntake + 1);
    std::ptrdiff_t got = FillBuffer(fd, r.data.data(), r.data.size());
    int e = errno;
    if (!fromStdin) CloseFile(fd);
    if (got < 0) {
      std::fprintf(stderr, "yxcomm request: cannot read %s: %s\n",
                   fromStdin ? "standard input" : path.c_str(), std::strerror(e));
      return kExitNetwork;
    }
    r.data.resize(static_cast<size_t>(got));
  }
  // One rule for --data and --data-file: the body as given, up to what a
  // receiver takes.
  if (r.data.size() > kRequestIntake) {
    std::fprintf(stderr,
                 "yxcomm request: note: the body has more than %zu bytes; a receiver takes "
                 "only the first %zu, and only those are sent\n",
                 kRequestIntake, kRequestIntake);
    r.data.resize(kRequestIntake);
  }
  if (int status = Start("request", comm)) return status;
  EventSink print = Printer(comm);
  Ending ending;
  if (args.Has("blocking")) {
    std::vector<uint8_t> answer;
    ending = SendBlocking(r, 1 << 20, print, &answer);
    NoteDroppedForeign("request");
    if (ending == Ending::Final) {
      // The buffer holds the first part's code and then every body, joined.
      int32_t code = answer.size() >= 2 ? Le16(answer.data()) : 0;
      const uint8_t *body = answer.data() + (answer.size() >= 2 ? 2 : answer.size());
      size_t length = answer.size() >= 2 ? answer.size() - 2 : 0;
      LogRecord line("answer", "answer  ");
      line.Number("code", "code", code).Number("length", "length", static_cast<long long>(length));
      // In the line whenever there are bytes.
      line.Body(body, length, length > 0);
      PrintLine(line.Line(comm.json));
    }
  } else {
    ending = SendAndWait(r, PartPrinter(comm), print, nullptr);
  }
  if (ending != Ending::Final)
    ReportResult("request", {ExitFor(ending), EndedEarly(ending, r)}, comm.json, false);
  CloseComm();
  return ExitFor(ending);
}

int FetchMain(int argc, char **argv) {
  Args args;
  CommOptions comm;
  int early = kExitOk;
  if (!ParseRequestLine("fetch", kFetchUsage, argc, argv, {}, 4, &args, &comm, &early))
    return early;
  std::string error;
  Transfer t = TransferOf(args, comm, true);
  if (!CheckRemote(t.remote, 0, &error)) return UsageError("fetch", error);
  if (int status = CheckLocalTarget(t.local, &error)) {
    if (status == kExitUsage) return UsageError("fetch", error);
    std::fprintf(stderr, "yxcomm fetch: %s\n", error.c_str());
    return status;
  }
  if (int status = Start("fetch", comm)) return status;
  TransferResult result = Fetch(t, Printer(comm, t.local == "-"));
  // A stop while standard output did not take the content is a stop.
  if (result.exit != kExitOk && StopRequested()) result.exit = StopExitStatus();
  ReportResult("fetch", result, comm.json, comm.verbosity == 0, t.local == "-");
  // Its result said that standard output failed: that is told once.
  if (t.local == "-" && !OutputFailed().empty()) OutputFailureTold();
  CloseComm();
  return result.exit;
}

int PushMain(int argc, char **argv) {
  Args args;
  CommOptions comm;
  int early = kExitOk;
  if (!ParseRequestLine("push", kPushUsage, argc, argv, {}, 4, &args, &comm, &early))
    return early;
  std::string error;
  Transfer t = TransferOf(args, comm, false);
  if (!CheckRemote(t.remote, 0, &error)) return UsageError("push", error);
  // The size is checked before the library is even started.
  std::string why;
  if (!PushFits(t, &why)) {
    std::fprintf(stderr, "yxcomm push: %s\n", why.c_str());
    return kExitNetwork;
  }
  if (int status = Start("push", comm)) return status;
  TransferResult result = Push(t, Printer(comm));
  ReportResult("push", result, comm.json, comm.verbosity == 0);
  CloseComm();
  return result.exit;
}

const char *RequestHelp() { return kRequestUsage; }

const char *FetchHelp() { return kFetchUsage; }

const char *PushHelp() { return kPushUsage; }

}  // namespace yxcli
