// yxcomm request, fetch and push: one request each, and its answer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "commands.h"
#include "exchange.h"
#include "host.h"
#include "options.h"
#include "protocol.h"
#include "text.h"
#include "transfer.h"

namespace fs = std::filesystem;

namespace yxcli {

namespace {

const char kRequestUsage[] =
    "usage: yxcomm request DIR TARGET [--kind N] [--data TEXT | --data-file F]\n"
    "                      [--blocking] [--in NAME] [--socket NAME] [--dir NAME=PATH]...\n"
    "                      [--scan MS] [--timeout MS] [--config STRING] [--json]\n"
    "\n"
    "Sends one request with code N (default 0) to socket TARGET in DIR (or in the\n"
    "--dir directory NAME given with --in) and prints each part of the answer as\n"
    "it arrives. The body goes as given. A receiver takes at most 4096 bytes of it.\n"
    "--blocking waits inside the library's blocking request; when no answer comes\n"
    "in time it asks \"No response from workstation\" on the terminal (Retry or\n"
    "Cancel); without a terminal the answer is Cancel.\n"
    "Exit status: 0 the final part arrived, 1 COMMERR:Timeout, 2 COMMERR:Network\n"
    "error or the request could not be sent.\n";

const char kFetchUsage[] =
    "usage: yxcomm fetch DIR TARGET REMOTE LOCAL [--blocking] [--in NAME] [options]\n"
    "\n"
    "Asks socket TARGET for its file REMOTE and leaves the content at LOCAL.\n"
    "--blocking lets the library itself write the content into a file in the\n"
    "communication directory, which is then moved to LOCAL.\n"
    "Exit status: 0 fetched, 1 timeout, 2 network error or not sent, 3 the peer\n"
    "answered with a status (no such file, refused name, ...).\n";

const char kPushUsage[] =
    "usage: yxcomm push DIR TARGET LOCAL REMOTE [--blocking] [--in NAME] [options]\n"
    "\n"
    "Sends the file LOCAL to socket TARGET, to be stored as REMOTE. A copy of LOCAL\n"
    "goes into the communication directory, where the library sends and deletes\n"
    "it; LOCAL itself is left alone. A receiver takes at most 4096 bytes of a\n"
    "request, remote name and its zero byte included: a larger file is refused\n"
    "before anything is sent.\n"
    "Exit status: 0 stored, 1 timeout, 2 network error or not sent, 3 refused.\n";

std::vector<OptionDef> RequestOptionDefs() {
  auto defs = CommonOptionDefs();
  defs.push_back({"blocking", false});
  defs.push_back({"in", true});
  return defs;
}

bool Prepare(const char *command, const Args &args, size_t positional, CommOptions *comm,
             std::string *error) {
  if (!ReadCommon(args, "CLIENT", comm, error)) return false;
  if (args.positional().size() != positional) {
    *error = std::string(command) + " needs " + std::to_string(positional) + " arguments";
    return false;
  }
  comm->mainDir = args.positional()[0];
  const std::string &target = args.positional()[1];
  if (target.empty() || target.size() > 6) {
    *error = "a socket name has 1 to 6 characters: " + target;
    return false;
  }
  return true;
}

bool Start(const CommOptions &comm, const Args &args) {
  std::string error;
  InstallStopSignals();
  InstallPromptHandler();
  if (!OpenComm(comm, &error) || !OpenSocket(comm.socket, 2, &error)) {
    std::fprintf(stderr, "yxcomm: %s\n", error.c_str());
    return false;
  }
  if (args.Has("in") && DirPath(args.Get("in")).empty()) {
    std::fprintf(stderr, "yxcomm: no directory named %s (give it with --dir)\n",
                 args.Get("in").c_str());
    return false;
  }
  return true;
}

EventSink Printer(bool json) {
  return [json](const Event &e) {
    if (e.kind != CE_IDLE) PrintLine(EventLine(e, json));
  };
}

// The outcome of a transfer: a line on standard output when it worked, on
// standard error when not; one JSON object with --json.
void ReportResult(const char *command, const TransferResult &result, bool json) {
  if (json) {
    PrintLine(std::string("{\"event\":\"result\",\"exit\":") + std::to_string(result.exit) +
              ",\"message\":" + JsonString(result.message) + "}");
  } else if (result.exit == kExitOk) {
    PrintLine(result.message);
  } else {
    std::fprintf(stderr, "yxcomm %s: %s\n", command, result.message.c_str());
  }
}

}  // namespace

int RequestMain(int argc, char **argv) {
  Args args;
  std::string error;
  auto defs = RequestOptionDefs();
  defs.push_back({"kind", true});
  defs.push_back({"data", true});
  defs.push_back({"data-file", true});
  if (!args.Parse(argc, argv, 2, defs, &error)) return UsageError("request", error);
  if (args.Has("help")) {
    std::fputs(kRequestUsage, stdout);
    return kExitOk;
  }
  CommOptions comm;
  if (!Prepare("request", args, 2, &comm, &error)) return UsageError("request", error);
  AsyncRequest r;
  r.dirName = args.Get("in");
  r.target = args.positional()[1];
  r.guardMs = GuardMs(comm);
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
    std::ifstream in(args.Get("data-file"), std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "yxcomm request: cannot read %s\n", args.Get("data-file").c_str());
      return kExitNetwork;
    }
    r.data.assign(std::istreambuf_iterator<char>(in), {});
  }
  if (r.data.size() > kRequestIntake)
    std::fprintf(stderr, "yxcomm request: note: a receiver takes only the first %zu of %zu bytes\n",
                 kRequestIntake, r.data.size());
  if (!Start(comm, args)) return kExitNetwork;
  EventSink print = Printer(comm.json);
  Ending ending;
  if (args.Has("blocking")) {
    std::vector<uint8_t> answer;
    ending = SendBlocking(r, 1 << 20, print, &answer);
    if (ending == Ending::Final) {
      // The buffer holds the first part's code and then every body, joined.
      int32_t code = answer.size() >= 2 ? answer[0] | answer[1] << 8 : 0;
      const uint8_t *body = answer.data() + (answer.size() >= 2 ? 2 : answer.size());
      size_t length = answer.size() >= 2 ? answer.size() - 2 : 0;
      bool text = IsPrintable(body, length);
      if (comm.json)
        PrintLine("{\"event\":\"answer\",\"code\":" + std::to_string(code) +
                  ",\"length\":" + std::to_string(length) +
                  (text ? ",\"body\":" + JsonString(reinterpret_cast<const char *>(body), length)
                        : ",\"bodyHex\":\"" + Hex(body, length) + "\"") +
                  "}");
      else
        PrintLine("answer   code=" + std::to_string(code) + " length=" + std::to_string(length) +
                  (length == 0 ? ""
                   : text      ? " text " + Quoted(reinterpret_cast<const char *>(body), length)
                               : " hex " + Hex(body, length)));
    }
  } else {
    ending = SendAndWait(r, print, print, nullptr);
  }
  if (ending != Ending::Final) std::fprintf(stderr, "yxcomm request: %s\n", EndingWords(ending));
  CloseComm();
  return ExitFor(ending);
}

int FetchMain(int argc, char **argv) {
  Args args;
  std::string error;
  if (!args.Parse(argc, argv, 2, RequestOptionDefs(), &error)) return UsageError("fetch", error);
  if (args.Has("help")) {
    std::fputs(kFetchUsage, stdout);
    return kExitOk;
  }
  CommOptions comm;
  if (!Prepare("fetch", args, 4, &comm, &error)) return UsageError("fetch", error);
  if (!Start(comm, args)) return kExitNetwork;
  Transfer t;
  t.dirName = args.Get("in");
  t.target = args.positional()[1];
  t.remote = args.positional()[2];
  t.local = args.positional()[3];
  t.blocking = args.Has("blocking");
  t.guardMs = GuardMs(comm);
  TransferResult result = Fetch(t, Printer(comm.json));
  ReportResult("fetch", result, comm.json);
  CloseComm();
  return result.exit;
}

int PushMain(int argc, char **argv) {
  Args args;
  std::string error;
  if (!args.Parse(argc, argv, 2, RequestOptionDefs(), &error)) return UsageError("push", error);
  if (args.Has("help")) {
    std::fputs(kPushUsage, stdout);
    return kExitOk;
  }
  CommOptions comm;
  if (!Prepare("push", args, 4, &comm, &error)) return UsageError("push", error);
  Transfer t;
  t.dirName = args.Get("in");
  t.target = args.positional()[1];
  t.local = args.positional()[2];
  t.remote = args.positional()[3];
  t.blocking = args.Has("blocking");
  t.guardMs = GuardMs(comm);
  // The size is checked before the library is even started.
  std::string why;
  if (!PushFits(t, &why)) {
    std::fprintf(stderr, "yxcomm push: %s\n", why.c_str());
    return kExitNetwork;
  }
  if (!Start(comm, args)) return kExitNetwork;
  TransferResult result = Push(t, Printer(comm.json));
  ReportResult("push", result, comm.json);
  CloseComm();
  return result.exit;
}

}  // namespace yxcli
