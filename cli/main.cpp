// yxcomm: a host program for working with communication directories by hand.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "log.h"
#include "options.h"

#ifndef YXCOMM_VERSION
#error "YXCOMM_VERSION comes from the project's version (cli/CMakeLists.txt)"
#endif

namespace yxcli {

int UsageError(const char *command, const std::string &message) {
  std::fprintf(stderr, "yxcomm %s: %s (see yxcomm %s --help)\n", command, message.c_str(), command);
  return kExitUsage;
}

bool ParseCommand(const char *command, const char *usage, int argc, char **argv,
                  const std::vector<OptionDef> &defs, Args *args, int *early) {
  std::string error;
  if (!args->Parse(argc, argv, 2, defs, &error)) {
    *early = UsageError(command, error);
    return false;
  }
  if (args->Has("help")) {
    std::fputs(usage, stdout);
    *early = kExitOk;
    return false;
  }
  return true;
}

bool ParseCommand(const char *command, const char *usage, int argc, char **argv,
                  const std::vector<OptionDef> &extra, const char *socket, Args *args,
                  CommOptions *comm, int *early) {
  std::vector<OptionDef> defs = CommonOptionDefs();
  defs.insert(defs.end(), extra.begin(), extra.end());
  if (!ParseCommand(command, usage, argc, argv, defs, args, early)) return false;
  std::string error;
  if (!ReadCommon(*args, socket, comm, &error)) {
    *early = UsageError(command, error);
    return false;
  }
  return true;
}

}  // namespace yxcli

namespace {

const char kUsage[] =
    "usage: yxcomm COMMAND [ARGS] [--help]\n"
    "       yxcomm --version | version\n"
    "\n"
    "  demo      the whole exchange in one command, in a temporary directory\n"
    "  serve     answer requests: echo, file fetch and file send\n"
    "  request   send one request and print its answer\n"
    "  fetch     get a file from a peer\n"
    "  push      send a file to a peer\n"
    "  watch     print every event and every file that comes and goes\n"
    "  check     probe directories for create, rename and delete\n"
    "  cleanup   list, and with --yes delete, what the cleanup removes\n"
    "  dump      decode request and response files\n"
    "\n"
    "Common options: --dir NAME=PATH (a further directory), --socket NAME,\n"
    "--scan MS, --timeout MS, --config STRING (a raw configuration string that\n"
    "wins over the options), --json (one JSON object a line), --no-wake (poll\n"
    "only: by default the directories are watched and exchanges run as soon as\n"
    "a file changes, the scan period staying as the fallback), --quiet,\n"
    "--verbose; -h or --help anywhere shows the command's help.\n"
    "Socket, target and --dir names are plain names: not empty, not \".\" or\n"
    "\"..\", no \"/\", \"\\\", \":\" or control character; socket names have at most\n"
    "6 bytes (a character outside ASCII takes several), --dir names at most 127.\n"
    "Every directory is checked at the start (it exists, the path fits, the\n"
    "probe passes). Each run takes request ids that no earlier run used\n"
    "(FirstRequestId, from the clock and the process id), and withdraws its\n"
    "own leftovers when it ends early.\n"
    "\n"
    "Exit status: 0 done, 1 no answer in time (check, cleanup: a failure),\n"
    "2 a directory is unusable or unreachable, nothing could be sent, or\n"
    "standard output could not be written (a full disk, a closed pipe), 3 the\n"
    "peer refused a file transfer, 4 a foreign answer lay under the request's\n"
    "response name, 64 the command line is wrong, 130 ended by SIGINT, 143\n"
    "ended by SIGTERM, 129 ended by SIGHUP.\n";

struct Command {
  const char *name;
  int (*main)(int, char **);
  const char *(*help)();
};

const Command kCommands[] = {
    {"demo", yxcli::DemoMain, yxcli::DemoHelp},
    {"serve", yxcli::ServeMain, yxcli::ServeHelp},
    {"request", yxcli::RequestMain, yxcli::RequestHelp},
    {"fetch", yxcli::FetchMain, yxcli::FetchHelp},
    {"push", yxcli::PushMain, yxcli::PushHelp},
    {"watch", yxcli::WatchMain, yxcli::WatchHelp},
    {"check", yxcli::CheckMain, yxcli::CheckHelp},
    {"cleanup", yxcli::CleanupMain, yxcli::CleanupHelp},
    {"dump", yxcli::DumpMain, yxcli::DumpHelp},
};

// Text for a line of a man page's no-fill block: backslashes escaped, a
// leading dot or quote kept from being read as a request.
std::string Roff(const char *text) {
  std::string out;
  bool lineStart = true;
  for (const char *p = text; *p; ++p) {
    if (lineStart && (*p == '.' || *p == '\'')) out += "\\&";
    if (*p == '\\')
      out += "\\e";
    else if (*p == '-')
      out += "\\-";
    else
      out += *p;
    lineStart = *p == '\n';
  }
  return out;
}

// The man page, made from the --help texts (cli/yxcomm.1 is its output).
void PrintManPage() {
  std::string page =
      ".\\\" Made by \"yxcomm man\" from the --help texts; do not edit by hand.\n"
      ".TH YXCOMM 1 \"\" \"yxcomm32\" \"User Commands\"\n"
      ".SH NAME\n"
      "yxcomm \\- work with communication directories by hand\n"
      ".SH SYNOPSIS\n"
      ".nf\n" +
      Roff(kUsage) + ".fi\n.SH COMMANDS\n";
  for (const Command &c : kCommands)
    page += std::string(".SS ") + c.name + "\n.nf\n" + Roff(c.help()) + ".fi\n";
  std::fputs(page.c_str(), stdout);
}


// A standard descriptor that is closed would be taken by the next file the
// program opens, and its output would land there: each is held by
// /dev/null instead, standard output read-only so that writing to it still
// fails as it would have. A closed pipe is an error to report, not a signal
// that ends the process before it has cleaned up.
void HoldStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int held = open("/dev/null", fd == 2 ? O_WRONLY : O_RDONLY);
    if (held >= 0 && held != fd) {
      dup2(held, fd);
      close(held);
    }
  }
  signal(SIGPIPE, SIG_IGN);
}

// The status of a run whose output may not have arrived: what the command
// returned, or 2 when it did well but standard output failed.
int Finish(const char *command, int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) yxcli::NoteOutputFailure(errno);
  if (yxcli::OutputFailed().empty()) return status;
  yxcli::ReportOutputFailure(command);
  return status == yxcli::kExitOk ? yxcli::kExitNetwork : status;
}

int Dispatch(int argc, char **argv) {
  bool help = false, version = false;
  for (int i = 1; i < argc && std::strcmp(argv[i], "--"); ++i) {
    help = help || !std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--help");
    version = version || !std::strcmp(argv[i], "--version");
  }
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return yxcli::kExitUsage;
  }
  const std::string first = argv[1];
  if (first == "version" || (version && !help)) {
    std::printf("yxcomm %s\n", YXCOMM_VERSION);
    return yxcli::kExitOk;
  }
  if (first == "man") {
    PrintManPage();
    return yxcli::kExitOk;
  }
  // A command's -h or --help is its own parser's: help wins there over
  // every other word of the line.
  for (const Command &c : kCommands)
    if (first == c.name) return c.main(argc, argv);
  if (help || first == "help") {
    std::fputs(kUsage, stdout);
    return yxcli::kExitOk;
  }
  std::fprintf(stderr, "yxcomm: unknown command %s\n\n%s", first.c_str(), kUsage);
  return yxcli::kExitUsage;
}

}  // namespace

int main(int argc, char **argv) {
  HoldStandardDescriptors();
  int status = Dispatch(argc, argv);
  return Finish(argc > 1 ? argv[1] : "", status);
}
