// The subcommands of yxcomm; each returns the process's exit status.
#pragma once

#include <string>
#include <vector>

#include "rules/options.h"

namespace yxcli {

int ServeMain(int argc, char **argv);
int RequestMain(int argc, char **argv);
int FetchMain(int argc, char **argv);
int PushMain(int argc, char **argv);
int WatchMain(int argc, char **argv);
int CheckMain(int argc, char **argv);
int CleanupMain(int argc, char **argv);
int DumpMain(int argc, char **argv);
int DemoMain(int argc, char **argv);
int ServiceMain(int argc, char **argv);

// The --help text of each subcommand, exit statuses included; the man page
// is made from the same texts.
const char *ServeHelp();
const char *RequestHelp();
const char *FetchHelp();
const char *PushHelp();
const char *WatchHelp();
const char *CheckHelp();
const char *CleanupHelp();
const char *DumpHelp();
const char *DemoHelp();
const char *ServiceHelp();

// Prints "yxcomm: <message>" to standard error and returns kExitUsage.
int UsageError(const char *command, const std::string &message);

// The start every subcommand shares: parses argv[2..] by `defs` and answers
// -h or --help with `usage`. False when the run ends there, with its exit
// status in *early (0 after the help, kExitUsage after a wrong line).
bool ParseCommand(const char *command, const char *usage, int argc, char **argv,
                  const std::vector<OptionDef> &defs, Args *args, int *early);
// The same for a subcommand that talks to the library: the common options
// and its own `extra` ones, the common ones read into *comm with `socket`
// as the default socket name.
bool ParseCommand(const char *command, const char *usage, int argc, char **argv,
                  const std::vector<OptionDef> &extra, const char *socket, Args *args,
                  CommOptions *comm, int *early);

}  // namespace yxcli
