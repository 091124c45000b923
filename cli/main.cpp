// yxcomm: a host program for working with communication directories by hand.
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "options.h"

namespace yxcli {

int UsageError(const char *command, const std::string &message) {
  std::fprintf(stderr, "yxcomm %s: %s (see yxcomm %s --help)\n", command, message.c_str(), command);
  return kExitUsage;
}

}  // namespace yxcli

namespace {

const char kUsage[] =
    "usage: yxcomm COMMAND [ARGS] [--help]\n"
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
    "a file changes, the scan period staying as the fallback).\n";

struct Command {
  const char *name;
  int (*main)(int, char **);
};

const Command kCommands[] = {
    {"serve", yxcli::ServeMain},     {"request", yxcli::RequestMain},
    {"fetch", yxcli::FetchMain},     {"push", yxcli::PushMain},
    {"watch", yxcli::WatchMain},     {"check", yxcli::CheckMain},
    {"cleanup", yxcli::CleanupMain}, {"dump", yxcli::DumpMain},
    {"demo", yxcli::DemoMain},
};

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "help")) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? yxcli::kExitUsage : yxcli::kExitOk;
  }
  for (const Command &c : kCommands)
    if (!std::strcmp(argv[1], c.name)) return c.main(argc, argv);
  std::fprintf(stderr, "yxcomm: unknown command %s\n\n%s", argv[1], kUsage);
  return yxcli::kExitUsage;
}
