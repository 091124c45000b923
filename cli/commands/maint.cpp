// yxcomm check and cleanup: the library's probe and cleanup, per directory.
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "commands/commands.h"
#include "host/dirview.h"
#include "host/host.h"
#include "rules/options.h"
#include "rules/spared.h"
#include "rules/text.h"
#include "system/system.h"
#include "yxcomm_host.h"

namespace yxcli {

namespace {

const char kCheckUsage[] =
    "usage: yxcomm check DIR... [--dir NAME=PATH]... [--config STRING] [--json] [--quiet]\n"
    "\n"
    "Runs the library's probe (create a file, rename it, delete it) in every\n"
    "directory and prints OK or why it cannot be used: the step that failed,\n"
    "with the system's words, or what is wrong with the path itself.\n"
    "--quiet prints only the directories that failed. A CommDir in --config is\n"
    "what the library probes: it is checked in place of the DIRs.\n"
    "Exit status: 0 every directory passed, 1 a directory failed, 2 standard\n"
    "output could not be written, 64 the command line is wrong.\n";

const char kCleanupUsage[] =
    "usage: yxcomm cleanup DIR... [--yes] [--dir NAME=PATH]... [--config STRING] [--json]\n"
    "                      [--quiet]\n"
    "\n"
    "The cleanup removes EVERY FILE of the directory except the names it spares,\n"
    "whoever made it (an operator's notes.txt goes too). It spares only:\n"
    "  NOTIFY.YX and YXKSNW (any case), and every name whose text after its\n"
    "  first dot is SLB (any case: X.SLB, abc.slb; not A.B.SLB);\n"
    "  subdirectories, which are neither entered nor removed.\n"
    "Without --yes it only lists what would go and what stays. With --yes it\n"
    "deletes the files by the same rule as the library's cleanup, one by one,\n"
    "and prints a line for each file it deleted or could not delete (with the\n"
    "reason), nothing for files it did not touch; the count is of those lines.\n"
    "A file the system calls busy (held open elsewhere: a share's client holds\n"
    "a file for a moment after its program has closed it) is tried again for\n"
    "3 s; one still held then is left in place, and its line says so.\n"
    "--quiet prints only the files that could not be deleted and the count.\n"
    "Once standard output cannot be written it deletes nothing more.\n"
    "Exit status: 0 done (or nothing to do), 1 a file could not be deleted,\n"
    "2 a directory could not be read or standard output could not be written,\n"
    "64 the command line is wrong.\n";

// Every directory named on the command line, DIR... first.
std::vector<std::string> Directories(const Args &args, const CommOptions &comm) {
  std::vector<std::string> dirs = args.positional();
  for (auto &d : comm.dirs) dirs.push_back(d.second);
  return dirs;
}

// A communicator whose main directory is `dir` and nothing else.
bool OpenFor(const CommOptions &base, const std::string &dir, std::string *error) {
  CommOptions o = base;
  o.mainDir = dir;
  o.dirs.clear();
  CloseComm();
  return OpenComm(o, error);
}

bool g_quiet = false;

// How long the cleanup tries again a file that is busy, and how often.
constexpr std::chrono::milliseconds kBusyWait{3000};
constexpr std::chrono::milliseconds kBusyPause{20};

void Verdict(bool json, const std::string &dir, bool ok, const std::string &detail) {
  if (ok && g_quiet) return;
  LogRecord r("", dir);
  r.Put("dir", JsonString(dir), "").Put("ok", ok ? "true" : "false", ok ? ": OK" : ": FAILED: ");
  if (!ok) r.Put("failure", JsonString(detail), detail);
  PrintLine(r.Line(json));
}

}  // namespace

int CheckMain(int argc, char **argv) {
  Args args;
  CommOptions comm;
  int early = kExitOk;
  if (!ParseCommand("check", kCheckUsage, argc, argv, {}, "CHECK", &args, &comm, &early))
    return early;
  std::string error;
  std::vector<std::string> dirs = Directories(args, comm);
  if (dirs.empty()) return UsageError("check", "needs at least one DIR");
  g_quiet = comm.verbosity == 0;
  InstallStopSignals("check");
  bool all = true;
  // CommDir of --config is what the library probes, whatever DIR says.
  std::optional<std::string> configured = ConfigValue(comm.rawConfig, "CommDir");
  if (configured) dirs.assign(1, *configured);
  for (const std::string &dir : dirs) {
    if (StopRequested()) break;
    if (dir.empty()) return UsageError("check", "an empty directory path");
    std::string problem = DirProblem(dir);
    if (!problem.empty()) {
      Verdict(comm.json, dir, false, problem);
      all = false;
      continue;
    }
    if (!OpenFor(comm, dir, &error)) {
      Verdict(comm.json, dir, false, error);
      all = false;
      continue;
    }
    YxProbeReport report;
    bool ok = YxHostCheck(Comm(), &report) != 0;
    Verdict(comm.json, dir, ok, ok ? "" : ProbeWords(report));
    all = all && ok;
  }
  CloseComm();
  if (StopRequested()) return StopExitStatus();
  return all ? kExitOk : kExitTimeout;
}

int CleanupMain(int argc, char **argv) {
  Args args;
  CommOptions comm;
  int early = kExitOk;
  if (!ParseCommand("cleanup", kCleanupUsage, argc, argv, {{"yes", false}}, "CLEAN", &args, &comm,
                    &early))
    return early;
  std::vector<std::string> dirs = Directories(args, comm);
  if (dirs.empty()) return UsageError("cleanup", "needs at least one DIR");
  const bool yes = args.Has("yes"), json = comm.json;
  int status = kExitOk;
  const bool quiet = comm.verbosity == 0;
  auto say = [&](const std::string &dir, const char *what, const std::string &text,
                 const std::string &name) {
    // --quiet keeps only what went wrong.
    if (quiet && std::strcmp(what, "could not delete") != 0) return;
    LogRecord r("", "  ");
    r.Put("dir", JsonString(dir), "")
        .Put("action", JsonString(what), std::string(what) + ": ")
        .Put("name", JsonString(name), text);
    PrintLine(r.Line(json));
  };
  for (const std::string &dir : dirs)
    if (dir.empty()) return UsageError("cleanup", "an empty directory path");
  // A stop ends the cleanup between two files, with the summary.
  InstallStopSignals("cleanup");
  for (const std::string &dir : dirs) {
    if (StopRequested()) break;
    std::vector<DirEntryInfo> entries;
    if (!ListEntries(dir, &entries)) {
      std::fprintf(stderr, "yxcomm cleanup: cannot read %s: %s\n", Quoted(dir).c_str(),
                   std::strerror(errno));
      status = kExitNetwork;
      continue;
    }
    if (!json && !quiet) PrintLine(dir + ":");
    size_t doomed = 0, deleted = 0, stayed = 0;
    std::vector<std::pair<std::string, std::string>> busy;  // name, description
    for (auto &e : entries) {
      // A deletion that no line can tell is not made.
      if (StopRequested() || !OutputFailed().empty()) break;
      // With --yes only what was touched is told.
      if (e.directory) {
        if (!yes) say(dir, "keeps", ShownName(e.name) + " (a directory)", e.name);
      } else if (IsSpared(e.name)) {
        if (!yes) say(dir, "keeps", Describe(dir, e), e.name);
      } else if (!yes) {
        ++doomed;
        say(dir, "would delete", Describe(dir, e), e.name);
      } else {
        // Deleted here, one by one, so that every line tells a deletion
        // that happened and no deletion goes untold.
        std::string what = Describe(dir, e);
        if (RemoveFile(dir + "/" + e.name)) {
          ++deleted;
          say(dir, "deleted", what, e.name);
        } else if (errno == EBUSY) {
          busy.push_back({e.name, what});
        } else if (errno != ENOENT) {
          ++stayed;
          say(dir, "could not delete", ShownName(e.name) + ": " + std::strerror(errno), e.name);
        }
      }
    }
    // Busy: held open elsewhere. A network client keeps its server's handle
    // of a file for a moment after its program closed it (an SMB server
    // refuses the removal meanwhile), so these are tried again for a while;
    // what is still held then stays, and the line says so.
    const auto until = std::chrono::steady_clock::now() + kBusyWait;
    while (!busy.empty()) {
      // A stop, or output that can no longer be written, ends the waiting;
      // the files still busy are told as left all the same.
      const bool last = StopRequested() || !OutputFailed().empty() ||
                        std::chrono::steady_clock::now() >= until;
      if (!last) std::this_thread::sleep_for(kBusyPause);
      for (size_t i = 0; i < busy.size();) {
        const std::string &name = busy[i].first;
        const bool removed = RemoveFile(dir + "/" + name);
        const int error = errno;
        if (!removed && error == EBUSY && !last) {
          ++i;
          continue;
        }
        if (removed) {
          ++deleted;
          say(dir, "deleted", busy[i].second, name);
        } else if (error != ENOENT) {
          ++stayed;
          std::string why = ShownName(name) + ": " + std::strerror(error);
          if (error == EBUSY)
            why += " (still held open after " + std::to_string(kBusyWait.count() / 1000) +
                   " s, by a program or by a share's client; left in place)";
          say(dir, "could not delete", why, name);
        }
        busy.erase(busy.begin() + static_cast<long>(i));
      }
    }
    const std::string lead = quiet ? dir + ": " : "  ";
    if (!yes) {
      if (!json)
        PrintLine(lead + std::to_string(doomed) +
                  " files would be deleted; run again with --yes to delete them");
      continue;
    }
    if (stayed && status == kExitOk) status = kExitTimeout;
    if (!json)
      PrintLine(lead + "deleted " + std::to_string(deleted) + " files" +
                (stayed ? ", " + std::to_string(stayed) + " could not be deleted" : ""));
  }
  CloseComm();
  if (StopRequested()) return StopExitStatus();
  return status;
}

const char *CheckHelp() { return kCheckUsage; }

const char *CleanupHelp() { return kCleanupUsage; }

}  // namespace yxcli
