// yxcomm check and cleanup: the library's probe and cleanup, per directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "dirview.h"
#include "host.h"
#include "options.h"
#include "text.h"
#include "yxcomm_host.h"

namespace yxcli {

namespace {

const char kCheckUsage[] =
    "usage: yxcomm check DIR... [--dir NAME=PATH]... [--config STRING] [--json]\n"
    "\n"
    "Runs the library's probe (create a file, rename it, delete it) in every\n"
    "directory and prints OK or the step that failed, with the system's words.\n"
    "Exit status 0 only when every directory passes.\n";

const char kCleanupUsage[] =
    "usage: yxcomm cleanup DIR... [--yes] [--dir NAME=PATH]... [--config STRING] [--json]\n"
    "\n"
    "Lists what the library's cleanup would delete in every directory: every\n"
    "file but NOTIFY.YX, YXKSNW and the SLB files (subdirectories stay too).\n"
    "With --yes it runs the cleanup and tells what went and what stayed.\n"
    "Exit status: 0 done (or nothing to do), 1 something could not be deleted,\n"
    "2 a directory could not be read.\n";

// Every directory named on the command line, DIR... first.
std::vector<std::string> Directories(const Args &args, const CommOptions &comm) {
  // The paths of --dir follow in the order given and their names are dropped. A directory given
  // twice is handled twice.
  std::vector<std::string> dirs = args.positional();
  for (auto &d : comm.dirs) dirs.push_back(d.second);
  return dirs;
}

// A communicator whose main directory is `dir` and nothing else.
bool OpenFor(const CommOptions &base, const std::string &dir, std::string *error) {
  // The copy keeps the command line's other settings, such as the scan time and the raw
  // configuration. The further directories are cleared so that a failure to open speaks of `dir`
  // alone, and the communicator of the directory before is closed first, since Comm() hands out
  // one at a time.
  CommOptions o = base;
  o.mainDir = dir;
  o.dirs.clear();
  CloseComm();
  return OpenComm(o, error);
}

// The library tells pass or fail; the step and its error are found by
// doing the same three steps once more.
std::string Diagnose(const std::string &dir) {
  char name[32];
  // Tick count and process id are mixed into eight hex digits, so that two runs at the same moment
  // are unlikely to pick the same name.
  std::snprintf(name, sizeof name, "/%08x.tst", static_cast<unsigned>(YxHostTickCount() ^ getpid()));
  std::string first = dir + name;
  // Cuts the four characters of ".tst": "/0012ab34.tst" becomes "/0012ab34.qqq". Both names lie in
  // the same directory, so the rename never crosses a file system.
  std::string second = first.substr(0, first.size() - 4) + ".qqq";
  int fd = open(first.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::string("creating a test file failed: ") + std::strerror(errno);
  close(fd);
  if (rename(first.c_str(), second.c_str()) != 0) {
    // Saved before the unlink that tidies up, which may set errno itself and would then put the
    // wrong reason into the message.
    int e = errno;
    unlink(first.c_str());
    return std::string("renaming the test file failed: ") + std::strerror(e);
  }
  if (unlink(second.c_str()) != 0)
    return std::string("deleting the test file failed: ") + std::strerror(errno);
  return "the library's probe failed, but a second try passed every step "
         "(something else is at work in the directory)";
}

// One line for each directory. In JSON the "failure" key is there only when `ok` is false, so a
// reader has to go by "ok" and not expect the key.
void Verdict(bool json, const std::string &dir, bool ok, const std::string &detail) {
  if (json)
    PrintLine("{\"dir\":" + JsonString(dir) + ",\"ok\":" + (ok ? "true" : "false") +
              (ok ? "" : ",\"failure\":" + JsonString(detail)) + "}");
  else
    PrintLine(dir + ": " + (ok ? "OK" : "FAILED: " + detail));
}

}  // namespace

// Tests the directories one after the other, each through a communicator of its own. One that
// cannot be opened gets a FAILED verdict like one that fails the probe, and the loop goes on, so a
// single bad directory does not hide the results of the rest. Any failure makes the exit status
// kExitTimeout.
int CheckMain(int argc, char **argv) {
  Args args;
  std::string error;
  if (!args.Parse(argc, argv, 2, CommonOptionDefs(), &error)) return UsageError("check", error);
  if (args.Has("help")) {
    std::fputs(kCheckUsage, stdout);
    return kExitOk;
  }
  CommOptions comm;
  if (!ReadCommon(args, "CHECK", &comm, &error)) return UsageError("check", error);
  std::vector<std::string> dirs = Directories(args, comm);
  if (dirs.empty()) return UsageError("check", "needs at least one DIR");
  bool all = true;
  for (const std::string &dir : dirs) {
    if (dir.empty()) return UsageError("check", "an empty directory path");
    if (!OpenFor(comm, dir, &error)) {
      Verdict(comm.json, dir, false, error);
      all = false;
      continue;
    }
    bool ok = YxCommCheck(Comm()) != 0;
    // Diagnose runs only after a failed probe, as it writes to the directory again.
    Verdict(comm.json, dir, ok, ok ? "" : Diagnose(dir));
    all = all && ok;
  }
  CloseComm();
  return all ? kExitOk : kExitTimeout;
}

// Works in two stages for each directory: it lists the entries and sorts them into kept and
// doomed, then, only with --yes, lets the library delete and looks afterwards at which doomed
// names are gone. Without --yes no communicator is opened and nothing is changed.
int CleanupMain(int argc, char **argv) {
  Args args;
  std::string error;
  auto defs = CommonOptionDefs();
  defs.push_back({"yes", false});
  if (!args.Parse(argc, argv, 2, defs, &error)) return UsageError("cleanup", error);
  if (args.Has("help")) {
    std::fputs(kCleanupUsage, stdout);
    return kExitOk;
  }
  CommOptions comm;
  if (!ReadCommon(args, "CLEAN", &comm, &error)) return UsageError("cleanup", error);
  std::vector<std::string> dirs = Directories(args, comm);
  if (dirs.empty()) return UsageError("cleanup", "needs at least one DIR");
  const bool yes = args.Has("yes"), json = comm.json;
  int status = kExitOk;
  // JSON carries the bare name, while the text line shows `text`, which may hold a longer
  // description; callers pass both.
  auto say = [&](const std::string &dir, const char *what, const std::string &text,
                 const std::string &name) {
    if (json)
      PrintLine("{\"dir\":" + JsonString(dir) + ",\"action\":\"" + what +
                "\",\"name\":" + JsonString(name) + "}");
    else
      PrintLine("  " + std::string(what) + ": " + text);
  };
  for (const std::string &dir : dirs) {
    if (dir.empty()) return UsageError("cleanup", "an empty directory path");
    std::vector<DirEntryInfo> entries;
    if (!ListEntries(dir, &entries)) {
      std::fprintf(stderr, "yxcomm cleanup: cannot read %s: %s\n", dir.c_str(), std::strerror(errno));
      status = kExitNetwork;
      continue;
    }
    if (!json) PrintLine(dir + ":");
    // Taken before the cleanup runs, so the counts below speak of these files only. A file that
    // arrives in between is neither reported nor counted.
    std::vector<DirEntryInfo> doomed;
    for (auto &e : entries) {
      if (e.directory) {
        say(dir, "keeps", e.name + " (a directory)", e.name);
      } else if (IsSpared(e.name)) {
        say(dir, "keeps", Describe(dir, e), e.name);
      } else {
        doomed.push_back(e);
        if (!yes) say(dir, "would delete", Describe(dir, e), e.name);
      }
    }
    if (!yes) {
      if (!json)
        PrintLine("  " + std::to_string(doomed.size()) +
                  " files would be deleted; run again with --yes to delete them");
      continue;
    }
    if (!OpenFor(comm, dir, &error)) {
      std::fprintf(stderr, "yxcomm cleanup: %s\n", error.c_str());
      status = kExitNetwork;
      continue;
    }
    YxCommCommDirCleanup(Comm());
    size_t stayed = 0;
    for (auto &e : doomed) {
      struct stat st;
      // lstat looks at the entry itself, so a symbolic link whose target is missing still counts
      // as present. With 5 doomed files of which 2 are still found, the last line reads "deleted 3
      // of 5 files".
      bool still = lstat((dir + "/" + e.name).c_str(), &st) == 0;
      say(dir, still ? "could not delete" : "deleted", e.name, e.name);
      if (still) ++stayed;
    }
    // A file that stayed never replaces the status of an unreadable directory, while an unreadable
    // directory replaces this one: the graver status wins in whichever order the two occur.
    if (stayed && status == kExitOk) status = kExitTimeout;
    if (!json)
      PrintLine("  deleted " + std::to_string(doomed.size() - stayed) + " of " +
                std::to_string(doomed.size()) + " files");
  }
  CloseComm();
  return status;
}

}  // namespace yxcli
