// yxcomm: a host program for working with communication directories by hand.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands/commands.h"
#include "host/log.h"
#include "rules/options.h"
#include "system/system.h"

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
  if (args->Has("version")) {
    std::printf("yxcomm %s\n", YXCOMM_VERSION);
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
    "       yxcomm help [COMMAND]\n"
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
    "  service   serve as a Windows service (Windows only)\n"
    "\n"
    "Common options: --dir NAME=PATH (a further directory), --socket NAME,\n"
    "--scan MS (the scan period, default 50), --timeout MS (the wait for each\n"
    "part, default 10000), --config STRING (a raw configuration string that\n"
    "wins over the options), --json (one JSON object a line; UTF-8 as it is, a\n"
    "byte that is no UTF-8 as \\udcXX, and a name that holds one in hex too,\n"
    "under its key and \"Hex\": \"nameHex\" beside \"name\"), --no-wake (poll\n"
    "only: by default the directories are watched and exchanges run as soon as\n"
    "a file changes, the scan period staying as the fallback), --quiet,\n"
    "--verbose; -h or --help anywhere among the options shows the command's\n"
    "help, --version the version. \"--\" ends the options: every word after it\n"
    "is an argument, even one that starts with a dash.\n"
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
    "ended by SIGTERM, 129 ended by SIGHUP.\n"
    "\n"
    "On Windows (yxcomm.exe): Ctrl+C and Ctrl+Break stop a command as SIGINT\n"
    "does (130); closing the console, logoff, shutdown, taskkill without /F\n"
    "and a service's stop as SIGTERM does (143), with the same clean-up. No\n"
    "SIGHUP or SIGUSR1 (yxcomm service reopen opens a service's log again);\n"
    "service is Windows's alone. Paths take drive letters, UNC paths and\n"
    "either slash; serve --root refuses drive-relative names (C:x), streams,\n"
    "device names (NUL, con.txt) and junctions as well.\n";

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
    {"service", yxcli::ServiceMain, yxcli::ServiceHelp},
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

// The man page's sections beyond the --help texts.
const char kExamples[] =
    "A server and a request in one shared directory:\n"
    "  yxcomm serve /srv/comm --root /srv/files &\n"
    "  yxcomm request /srv/comm SERVER --data hello\n"
    "Fetch a file to standard output, and push one (the server keeping what it\n"
    "has when it runs with --no-clobber):\n"
    "  yxcomm fetch /srv/comm SERVER report.txt - | less\n"
    "  yxcomm push /srv/comm SERVER notes.txt inbox/notes.txt\n"
    "A request body from a pipe, and one that starts with a dash:\n"
    "  date | yxcomm request /srv/comm SERVER --data-file -\n"
    "  yxcomm request /srv/comm SERVER --data=-h\n"
    "Watch what goes through a directory for ten seconds, as JSON:\n"
    "  yxcomm watch /srv/comm --for 10000 --json\n"
    "See what a cleanup would remove, then remove it:\n"
    "  yxcomm cleanup /srv/comm && yxcomm cleanup /srv/comm --yes\n"
    "serve as the systemd service main (Debian package), its arguments from\n"
    "/etc/yxcomm/serve-main.conf, its log in the journal:\n"
    "  install -d -g yxcomm -m 2775 /srv/comm\n"
    "  install -D -m 644 /usr/share/doc/yxcomm32/examples/serve-example.conf \\\n"
    "    /etc/yxcomm/serve-main.conf   # and its DIR line made /srv/comm\n"
    "  systemctl enable --now yxcomm-serve@main\n"
    "  journalctl -u yxcomm-serve@main\n";

const char kEnvironment[] =
    "TMPDIR    where serve keeps its private directory for the library's\n"
    "          carbon copies (yxcomm-serve-PID-XXXXXX), and where fetch with\n"
    "          LOCAL - keeps the content until it is whole; /tmp when unset.\n"
    "          serve does not start when it cannot make its directory there.\n"
    "YXCOMM_TICK_START\n"
    "          the library's tick count starts from this value (tests use it\n"
    "          to reach the count's wrap).\n";

const char kFiles[] =
    "DIR/SOCKET            a request waiting in SOCKET's mailbox\n"
    "DIR/%08ld.rsp         a part of an answer, named after the request id\n"
    "DIR/*.rq!, *.rs!, *.@@@\n"
    "                      requests taken in and answers claimed, for a moment\n"
    "DIR/xxxx.~            a message file being written by the library\n"
    "DIR/yHHHH.yx          a file transfer's own file in the directory (HHHH\n"
    "                      four hex digits)\n"
    "DIR/.yxlock-TARGET    the turn of yxcomm's senders at TARGET's mailbox,\n"
    "                      held while one writes its request\n"
    "DIR/TARGET.wN         a request waiting in line at place N for TARGET's\n"
    "                      mailbox (WaitForMailbox=1, yxcomm's own senders)\n"
    "LOCAL's directory/.yxpart-*\n"
    "                      a fetched file until it is whole (one that a\n"
    "                      killed fetch left is not removed by anything)\n"
    "$TMPDIR/.yxpart-*     the content of fetch LOCAL - until it is whole\n"
    "$TMPDIR/yxcomm-serve-PID-XXXXXX\n"
    "                      serve's private directory, removed when it stops\n"
    "                      (and by the next serve when it was killed)\n"
    "/etc/yxcomm/serve-NAME.conf\n"
    "                      the arguments of yxcomm-serve@NAME.service\n"
    "                      (serve --args-file)\n"
    "/run/yxcomm-serve/NAME\n"
    "                      that service's $TMPDIR, where serve's private\n"
    "                      directory goes (gone when the service stops)\n"
    "docs/protocol.md in the sources tells every file of the protocol.\n";

const char kSeeAlso[] =
    "docs/host-guide.md (writing a host), docs/protocol.md (the directory\n"
    "protocol), README.md.\n";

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
  page += ".SH EXAMPLES\n.nf\n" + Roff(kExamples) + ".fi\n";
  page += ".SH ENVIRONMENT\n.nf\n" + Roff(kEnvironment) + ".fi\n";
  page += ".SH FILES\n.nf\n" + Roff(kFiles) + ".fi\n";
  page += ".SH SEE ALSO\n.nf\n" + Roff(kSeeAlso) + ".fi\n";
  std::fputs(page.c_str(), stdout);
}


// The status of a run whose output may not have arrived: what the command
// returned, or 2 when it did well but standard output failed.
int Finish(const char *command, int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) yxcli::NoteOutputFailure(errno);
  if (yxcli::EndOutput(command)) return status;
  return status == yxcli::kExitOk ? yxcli::kExitNetwork : status;
}

int Dispatch(int argc, char **argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return yxcli::kExitUsage;
  }
  const std::string first = argv[1];
  // A command's -h, --help and --version are its own parser's, which knows
  // the words that are values of its options.
  if (first == "version" || first == "--version") {
    std::printf("yxcomm %s\n", YXCOMM_VERSION);
    return yxcli::kExitOk;
  }
  if (first == "man") {
    PrintManPage();
    return yxcli::kExitOk;
  }
  for (const Command &c : kCommands)
    if (first == c.name) return c.main(argc, argv);
  bool help = first == "help";
  // "yxcomm help serve" is "yxcomm serve --help".
  if (help && argc > 2)
    for (const Command &c : kCommands)
      if (!std::strcmp(argv[2], c.name)) {
        std::fputs(c.help(), stdout);
        return yxcli::kExitOk;
      }
  for (int i = 1; i < argc && std::strcmp(argv[i], "--"); ++i)
    help = help || !std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--help");
  if (help) {
    std::fputs(kUsage, stdout);
    return yxcli::kExitOk;
  }
  std::fprintf(stderr, "yxcomm: unknown command %s\n\n%s", first.c_str(), kUsage);
  return yxcli::kExitUsage;
}

}  // namespace

int main(int argc, char **argv) {
  yxcli::HoldStandardDescriptors();
  int status = Finish(argc > 1 ? argv[1] : "", Dispatch(argc, argv));
  yxcli::CleanUpDone();
  return status;
}
