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
    "\n"
    "Prints every event the library raises for socket NAME (default WATCH):\n"
    "requests addressed to it (taken in and never answered), responses, errors\n"
    "and SLB files; and every file that appears, changes or goes in DIR and the\n"
    "--dir directories, decoded where it is a message file. Runs until stopped\n"
    "(SIGINT, SIGTERM) or for MS milliseconds.\n";

struct Watched {
  std::string name;  // "" for the main directory
  std::unique_ptr<DirWatcher> watcher;
};

std::vector<Watched> g_watched;
bool g_json = false;

void YXAPI LookAtFiles(uint32_t, void *) {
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
        PrintLine(line + "}");
      } else {
        PrintLine(std::string("file     ") + word + " dir=" + dir + " " +
                  (change == DirWatcher::Change::Gone ? e.name : Describe(w.watcher->dir(), e)));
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
  InstallStopSignals();
  if (!OpenComm(comm, &error) || !OpenSocket(comm.socket, 3, &error)) {
    std::fprintf(stderr, "yxcomm watch: %s\n", error.c_str());
    return kExitNetwork;
  }
  g_watched.push_back({"", std::make_unique<DirWatcher>(DirPath(""))});
  for (auto &d : comm.dirs)
    g_watched.push_back({d.first, std::make_unique<DirWatcher>(DirPath(d.first))});
  SetEventSink([](const Event &e) {
    if (e.kind != CE_IDLE) PrintLine(EventLine(e, g_json));
  });
  uint32_t timer = YxHostSetTimer(comm.scanMs ? comm.scanMs : 1, LookAtFiles, nullptr);
  LookAtFiles(0, nullptr);
  RunUntil([] { return false; }, forMs ? forMs : 0xffffffffu);
  if (timer) YxHostKillTimer(timer);
  CloseComm();
  return kExitOk;
}

}  // namespace yxcli
