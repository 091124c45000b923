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
    "(SIGINT, SIGTERM) or for MS milliseconds (--for 0: one look, at what lies\n"
    "there and the events due), and ends with a line that says so, or as soon\n"
    "as standard output cannot be written. Every line starts with the time (UTC; with --json in \"time\"); names\n"
    "and texts from files and peers are quoted. --quiet leaves out the files,\n"
    "--verbose adds the idle events.\n"
    "Exit status: 0 ran for MS, 130 stopped by SIGINT, 143 stopped by SIGTERM,\n"
    "2 a directory cannot be used (the message says why) or standard output\n"
    "could not be written, 64 the command line is wrong.\n";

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
      bool gone = change == DirWatcher::Change::Gone;
      LogRecord r("file", "file    ");
      r.Put("change", JsonString(word), std::string(" ") + word)
          .Dir(w.name.empty() ? std::nullopt : std::optional<std::string>(w.name))
          .Put("name", JsonString(e.name), gone ? " " + Quoted(e.name) : "");
      if (!gone) {
        std::string about = Describe(w.watcher->dir(), e);
        r.Number("size", nullptr, static_cast<long long>(e.size))
            .Put("about", JsonString(about), " " + about);
      }
      LogLine(r, g_json);
    });
  }
}

}  // namespace

int WatchMain(int argc, char **argv) {
  Args args;
  CommOptions comm;
  int early = kExitOk;
  if (!ParseCommand("watch", kUsage, argc, argv, {{"for", true}}, "WATCH", &args, &comm, &early))
    return early;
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
      LogLine(EventRecord(e), g_json);
  });
  LogRecord ready("ready", "watching");
  ready.Put("socketName", JsonString(comm.socket), " socket " + comm.socket)
      .Put("dir", JsonString(comm.mainDir), " in " + Quoted(comm.mainDir));
  LogLine(ready, g_json);
  uint32_t timer = YxHostSetTimer(comm.scanMs ? comm.scanMs : 1, LookAtFiles, nullptr);
  LookAtFiles(0, nullptr);
  // --for 0 is one look: what lies there now and the events due now.
  // Nothing is left to show once standard output fails.
  if (args.Has("for") && forMs == 0)
    YxHostRunFor(0);
  else
    RunUntil([] { return !OutputFailed().empty(); }, args.Has("for") ? forMs : 0xffffffffu);
  if (timer) YxHostKillTimer(timer);
  CloseComm();
  std::string why = StopRequested() ? StopSignalName() : "--for";
  LogLine(LogRecord("stopped", "stopped ").Put("by", JsonString(why), " by " + why), g_json);
  return StopRequested() ? StopExitStatus() : kExitOk;
}

const char *WatchHelp() { return kUsage; }

}  // namespace yxcli
