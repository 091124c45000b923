// The subcommands of yxcomm; each returns the process's exit status.
#pragma once

#include <string>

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

// Prints "yxcomm: <message>" to standard error and returns kExitUsage.
int UsageError(const char *command, const std::string &message);

}  // namespace yxcli
