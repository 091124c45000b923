// yxcomm watch: prints what happens in the communication directories.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "commands/commands.h"
#include "host/dirview.h"
#include "host/host.h"
#include "host/wakes.h"
#include "rules/options.h"
#include "rules/text.h"
#include "system/system.h"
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
    "--dir directories, decoded where it is a message file. It learns of files\n"
    "from the system's change notices (inotify) where a directory has them, and\n"
    "lists it every --scan MS where not (--no-wake, a file system that tells no\n"
    "changes made elsewhere, inotify's limits reached); the first line says\n"
    "which for each directory, and a \"wakes\" line each time that changes. A\n"
    "file that came and went before it could be read is shown as such, and so\n"
    "is one that changed while it was read. A reader that stops reading holds\n"
    "nothing up: up to 1 MiB of lines wait for it, beyond that lines are\n"
    "dropped, and a \"dropped\" line counts them once it reads again. Runs\n"
    "until stopped (SIGINT, SIGTERM, SIGHUP) or for MS milliseconds (--for 0:\n"
    "one look, at what lies there and the events due), and ends with a line\n"
    "that says so, or as soon as standard output cannot be written. Every line\n"
    "starts with the time (UTC; with --json in \"time\"); names and texts from\n"
    "files and peers are quoted. --quiet leaves out the files, --verbose adds\n"
    "the idle events.\n"
    "Exit status: 0 ran for MS, 130 stopped by SIGINT, 143 stopped by SIGTERM,\n"
    "129 stopped by SIGHUP, 2 a directory cannot be used (the message says\n"
    "why) or standard output could not be written, 64 the command line is\n"
    "wrong.\n";

// The state of a watch run, changed only on the main thread, from the loop.
struct Watched {
  std::string name;  // "" for the main directory
  std::unique_ptr<DirWatcher> watcher;
  int wd = -1;            // its watch among the change notices, -1 while it is polled
  int32_t state = -1;     // YX_WATCH_* of its file listing
  std::string why;        // why it is polled
};

std::vector<Watched> g_watched;
bool g_json = false;
int g_verbosity = 1;
bool g_wake = true;
uint32_t g_scanMs = 50;
// Change notices of our own, for the listing (the library's tell only it),
// and why there are none.
bool g_notices = false;
int g_noticesError = 0;
// Polls the directories that are not watched and tries their watches
// again; runs only while there is one.
uint32_t g_pollTimer = 0;

// A line of the log. Once standard output fails nothing is left to show:
// the loop's turn ends, so that the run ends now, not at its deadline.
void Show(const LogRecord &r) {
  if (!LogLine(r, g_json)) EndTurn();
}

std::optional<std::string> DirName(const Watched &w) {
  return w.name.empty() ? std::nullopt : std::optional<std::string>(w.name);
}

void ReportFile(const Watched &w, DirWatcher::Change change, const DirEntryInfo &e) {
  const char *word = change == DirWatcher::Change::Appeared ? "appeared"
                     : change == DirWatcher::Change::Changed ? "changed"
                                                             : "gone";
  bool gone = change == DirWatcher::Change::Gone;
  LogRecord r("file", "file    ");
  r.Put("change", JsonString(word), std::string(" ") + word)
      .Dir(DirName(w))
      .NameField("name", e.name, gone ? " " + Quoted(e.name) : "");
  if (!gone) {
    std::string about = e.vanished ? ShownName(e.name) + ": gone again before it could be read"
                                   : Describe(w.watcher->dir(), e);
    r.Number("size", nullptr, static_cast<long long>(e.size))
        .Put("about", JsonString(about), " " + about);
  }
  Show(r);
}

// Where the listing of `w` learns of changes, and why not by notices.
void SetState(Watched &w, int32_t state, const std::string &why, bool tell) {
  if (state == w.state && why == w.why) return;
  w.state = state;
  w.why = why;
  if (tell) Show(WakeRecord(DirName(w), "files ", state, g_scanMs, why));
}

// Sets the watch of `w` when it has none and may have one.
void TryWatch(Watched &w, bool tell) {
  if (w.wd >= 0) return;
  if (!g_wake) return SetState(w, YX_WATCH_OFF, PolledBecause(YX_WATCH_OFF), tell);
  if (!g_notices) {
    const bool limit = g_noticesError == EMFILE || g_noticesError == ENFILE;
    return SetState(w, limit ? YX_WATCH_LIMIT : YX_WATCH_FAILED,
                    limit ? PolledBecause(YX_WATCH_LIMIT)
                          : std::string("no inotify instance: ") + std::strerror(g_noticesError),
                    tell);
  }
  // A file system that tells no changes made elsewhere would hold the
  // watch and stay silent: the library knows which ones those are.
  const std::string &dir = w.watcher->dir();
  if (YxHostWatchState(dir.c_str()) == YX_WATCH_UNTOLD)
    return SetState(w, YX_WATCH_UNTOLD, PolledBecause(YX_WATCH_UNTOLD), tell);
  w.wd = WatchDirectory(dir);
  if (w.wd >= 0) return SetState(w, YX_WATCH_HELD, "", tell);
  const int e = errno;
  if (e == ENOSPC || e == ENOMEM) return SetState(w, YX_WATCH_LIMIT, PolledBecause(YX_WATCH_LIMIT), tell);
  SetState(w, YX_WATCH_FAILED, std::string("it could not be watched: ") + std::strerror(e), tell);
}

void Poll();

// The poll timer runs while a directory is polled, and only then.
void KeepPollTimer() {
  bool polled = false;
  for (auto &w : g_watched) polled = polled || w.wd < 0;
  if (polled && !g_pollTimer) g_pollTimer = SetLoopTimer(g_scanMs ? g_scanMs : 1, Poll);
  if (!polled && g_pollTimer) {
    KillLoopTimer(g_pollTimer);
    g_pollTimer = 0;
  }
}

void ListAndReport(Watched &w) {
  w.watcher->Look([&](DirWatcher::Change c, const DirEntryInfo &e) { ReportFile(w, c, e); });
}

void Poll() {
  for (auto &w : g_watched) {
    if (w.wd >= 0) continue;
    TryWatch(w, true);
    ListAndReport(w);  // what changed while it was polled, or before its watch held
  }
  KeepPollTimer();
}

Watched *ByWatch(int wd) {
  for (auto &w : g_watched)
    if (w.wd == wd) return &w;
  return nullptr;
}

// A change notice. Each names one entry, looked at at once; an overflow
// lost some, so every watched directory is listed again.
void OnNotice(const Notice &n) {
  if (n.kind == Notice::Kind::Overflow) {
    for (auto &w : g_watched)
      if (w.wd >= 0) ListAndReport(w);
    return;
  }
  Watched *w = ByWatch(n.watch);
  if (w == nullptr) return;
  if (n.kind == Notice::Kind::DirectoryGone) {
    w->wd = -1;
    SetState(*w, YX_WATCH_FAILED, "the directory went (removed, moved away or unmounted)", true);
    return;
  }
  w->watcher->Notice(n.name, n.arrived,
                     [&](DirWatcher::Change c, const DirEntryInfo &info) { ReportFile(*w, c, info); });
}

// The first line's account of the listing: where notices tell the changes
// and where, and why, the files are polled.
void AddFilesTo(LogRecord &r) {
  std::string text, json = "[";
  std::vector<bool> done(g_watched.size(), false);
  for (size_t i = 0; i < g_watched.size(); ++i) {
    if (done[i]) continue;
    std::string names;
    for (size_t k = i; k < g_watched.size(); ++k) {
      if (done[k] || g_watched[k].state != g_watched[i].state || g_watched[k].why != g_watched[i].why)
        continue;
      done[k] = true;
      names += (names.empty() ? "" : ", ") +
               (g_watched[k].name.empty() ? std::string("(main)") : g_watched[k].name);
    }
    const Watched &w = g_watched[i];
    text += (text.empty() ? "; files " : "; ") +
            (w.state == YX_WATCH_HELD ? std::string("on change notices")
                                      : "polled every " + std::to_string(g_scanMs) + " ms (" + w.why + ")");
    if (g_watched.size() > 1) text += " in " + names;
  }
  for (auto &w : g_watched) {
    json += std::string(json.size() > 1 ? "," : "") + "{\"dirName\":" +
            (w.name.empty() ? "null" : JsonString(w.name)) +
            ",\"watched\":" + (w.state == YX_WATCH_HELD ? "true" : "false") +
            (w.state == YX_WATCH_HELD ? "" : ",\"reason\":" + JsonString(w.why)) + "}";
  }
  r.Put("files", json + "]", text);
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
  g_wake = comm.wake;
  g_scanMs = comm.scanMs;
  InstallStopSignals("watch");
  if (int status = StartComm("watch", comm, 3)) return status;
  auto add = [](const std::string &name) {
    Watched w;
    w.name = name;
    w.watcher = std::make_unique<DirWatcher>(DirPath(name));
    g_watched.push_back(std::move(w));
  };
  add("");
  for (auto &d : comm.dirs) add(d.first);
  SetEventSink([](const Event &e) {
    if (e.kind != CE_IDLE || g_verbosity >= 2)
      Show(EventRecord(e));
  });
  // --quiet leaves the files out: nothing to watch or poll for them.
  const bool files = g_verbosity > 0;
  if (files && g_wake) {
    g_notices = OpenChangeNotices(OnNotice, KeepPollTimer);
    g_noticesError = g_notices ? 0 : errno;
  }
  if (files)
    for (auto &w : g_watched) TryWatch(w, false);
  LogRecord ready("ready", "watching");
  ready.Put("socketName", JsonString(comm.socket), " socket " + comm.socket)
      .Put("dir", JsonString(comm.mainDir), " in " + Quoted(comm.mainDir));
  if (files) AddFilesTo(ready);
  Show(ready);
  if (files) {
    for (auto &w : g_watched) ListAndReport(w);
    KeepPollTimer();
  }
  // --for 0 is one look: what lies there now and the events due now.
  // Nothing is left to show once standard output fails.
  if (args.Has("for") && forMs == 0)
    RunLoopFor(0);
  else
    RunUntil([] { return !OutputFailed().empty(); }, args.Has("for") ? forMs : 0xffffffffu);
  if (g_pollTimer) KillLoopTimer(g_pollTimer);
  g_pollTimer = 0;
  if (g_notices) {
    CloseChangeNotices();
    g_notices = false;
  }
  CloseComm();
  std::string why = StopRequested() ? StopSignalName() : "--for";
  LogLine(LogRecord("stopped", "stopped ").Put("by", JsonString(why), " by " + why), g_json);
  return StopRequested() ? StopExitStatus() : kExitOk;
}

const char *WatchHelp() { return kUsage; }

}  // namespace yxcli
