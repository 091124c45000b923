// yxcomm watch: prints what happens in the communication directories.

#include <cstdio>
#include <memory>

#include "commands.h"
#include "dirview.h"
#include "host.h"
#include "options.h"
#include "text.h"
#include "yxcomm_host.h"

namespace yxcli {

namespace {

const char kUsage[] =
    "usage: yxcomm watch DIR [--socket NAME] [--for MS] [--dir NAME=PATH]...\n"
    "                        [--scan MS] [--timeout MS] [--config STRING] [--json]\n"
    "                        [--quiet | --verbose]\n"
    "\n"
    "Prints every event the library raises for socket NAME (default WATCH):\n"
    "requests addressed to it (taken in and never answered), responses, errors\n"
    "and SLB files; and every file that appears, changes or goes in DIR and the\n"
    "--dir directories, decoded where it is a message file. Runs until stopped\n"
    "(SIGINT, SIGTERM) or for MS milliseconds, and ends with a line that says\n"
    "so. Every line starts with the time (UTC; with --json in \"time\"); names\n"
    "and texts from files and peers are quoted. --quiet leaves out the files,\n"
    "--verbose adds the idle events.\n"
    "Exit status: 0 ran for MS, 130 stopped by SIGINT, 143 stopped by SIGTERM,\n"
    "2 a directory cannot be used (the message says why), 64 the command line\n"
    "is wrong.\n";

struct Watched {
  std::string name;  // "" for the main directory
  std::unique_ptr<DirWatcher> watcher;
};

std::vector<Watched> g_watched;
bool g_json = false;
int g_verbosity = 1;

void YXAPI LookAtFiles(uint32_t, void *) {
  if (g_verbosity == 0) return;
  for (auto &w : g_watched) {
    w.watcher->Look([&](DirWatcher::Change change, const DirEntryInfo &e) {
      const char *word = change == DirWatcher::Change::Appeared ? "appeared"
                         : change == DirWatcher::Change::Changed ? "changed"
                                                                 : "gone";
      std::string dir = w.name.empty() ? "(main)" : w.name;
      if (g_json) {
        std::string line = std::string("{\"event\":\"file\",\"change\":\"") + word +
                           "\",\"dirName\":" + (w.name.empty() ? "null" : JsonString(w.name)) +
                           ",\"name\":" + JsonString(e.name);
        if (change != DirWatcher::Change::Gone)
          line += ",\"size\":" + std::to_string(e.size) +
                  ",\"about\":" + JsonString(Describe(w.watcher->dir(), e));
        LogLine("", line + "}", true);
      } else {
        LogLine(std::string("file     ") + word + " dir=" + dir + " " +
                    (change == DirWatcher::Change::Gone ? Quoted(e.name)
                                                        : Describe(w.watcher->dir(), e)),
                "", false);
      }
    });
  }
}

}  // namespace

int WatchMain(int argc, char **argv) {
  Args args;
  std::string error;
  auto defs = CommonOptionDefs();
  defs.push_back({"for", true});
  if (!args.Parse(argc, argv, 2, defs, &error)) return UsageError("watch", error);
  if (args.Has("help")) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  CommOptions comm;
  if (!ReadCommon(args, "WATCH", &comm, &error)) return UsageError("watch", error);
  if (args.positional().size() != 1) return UsageError("watch", "needs exactly one DIR");
  comm.mainDir = args.positional()[0];
  uint32_t forMs = 0;
  if (args.Has("for") && !ParseNumber(args.Get("for"), 0x7fffffff, &forMs))
    return UsageError("watch", "--for needs a number of milliseconds");
  g_json = comm.json;
  g_verbosity = comm.verbosity;
  InstallStopSignals();
  if (int status = StartComm("watch", comm, 3)) return status;
  g_watched.push_back({"", std::make_unique<DirWatcher>(DirPath(""))});
  for (auto &d : comm.dirs)
    g_watched.push_back({d.first, std::make_unique<DirWatcher>(DirPath(d.first))});
  SetEventSink([](const Event &e) {
    if (e.kind != CE_IDLE || g_verbosity >= 2)
      LogLine(EventLine(e, false), EventLine(e, true), g_json);
  });
  LogLine("watching socket " + comm.socket + " in " + Quoted(comm.mainDir),
          "{\"event\":\"ready\",\"socketName\":" + JsonString(comm.socket) +
              ",\"dir\":" + JsonString(comm.mainDir) + "}",
          g_json);
  uint32_t timer = YxHostSetTimer(comm.scanMs ? comm.scanMs : 1, LookAtFiles, nullptr);
  LookAtFiles(0, nullptr);
  RunUntil([] { return false; }, forMs ? forMs : 0xffffffffu);
  if (timer) YxHostKillTimer(timer);
  CloseComm();
  std::string why = StopRequested() ? StopSignalName() : "--for";
  LogLine("stopped  by " + why, "{\"event\":\"stopped\",\"by\":\"" + why + "\"}", g_json);
  return StopRequested() ? StopExitStatus() : kExitOk;
}

const char *WatchHelp() { return kUsage; }

}  // namespace yxcli
