// yxcomm demo: the whole exchange between two processes, narrated.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "commands/commands.h"
#include "host/dirview.h"
#include "host/exchange.h"
#include "host/host.h"
#include "host/transfer.h"
#include "rules/options.h"
#include "rules/text.h"
#include "system/system.h"

namespace fs = std::filesystem;

namespace yxcli {

namespace {

const char kUsage[] =
    "usage: yxcomm demo [--keep]\n"
    "\n"
    "Makes a temporary communication directory, starts \"yxcomm serve\" in a\n"
    "second process, and shows a one-part answer, a three-part answer, a\n"
    "blocking request, a file fetch and a file send, with what lay in the\n"
    "directory meanwhile. Removes what it made (--keep leaves it).\n"
    "Exit status: 0 every step worked, 1 a step failed, 2 no temporary\n"
    "directory could be made, 64 the command line is wrong, 130 SIGINT, 143\n"
    "SIGTERM (the server is stopped and the directory removed first).\n";

// Given both to the server's --scan and to this side's CommOptions, so the two processes poll at
// the same pace.
constexpr uint32_t kScanMs = 20;
constexpr uint32_t kStepMs = 10000;  // no step may take longer than this

// Null until DemoMain has opened its socket, and null again after the final listing.
// LookAtDirectory checks for that; ShowDirectory does not, so it may run only between those two
// moments.
std::unique_ptr<DirWatcher> g_watcher;

void Say(const std::string &text) { PrintLine(text); }

// The idle event, the loop timer and the hook after a send all come through here and share the one
// watcher, so each look continues from where the last one stopped, whoever made it.
void LookAtDirectory() {
  if (!g_watcher) return;
  g_watcher->Look([](DirWatcher::Change change, const DirEntryInfo &e) {
    if (change == DirWatcher::Change::Gone)
      Say("      dir: - " + e.name + " is gone");
    else
      Say(std::string("      dir: ") + (change == DirWatcher::Change::Appeared ? "+ " : "~ ") +
          Describe(g_watcher->dir(), e));
  });
}

// Looking once per scan, from the idle event, comes before the scan's claims:
// every response file is seen before this side takes it away. The timer
// looks in between, and during the blocking request, when scans stand still.
void OnOtherEvent(const Event &e) {
  if (e.kind == CE_IDLE) LookAtDirectory();
}

// The server, started and stopped by its process id only.
struct Server {
  ChildProcess process;
  std::string log;

  // The first element of `all` is the program's own path, as argv[0], so the child sees "serve" as
  // its subcommand. `log` must be set before this call, because WaitReady looks for the server's
  // output there.
  bool Start(const std::string &self, const std::vector<std::string> &args) {
    std::vector<std::string> all = {self, "serve"};
    all.insert(all.end(), args.begin(), args.end());
    return process.Start(self, all, log);
  }

  // The server's readiness is told by its own output: the log is read again every 10 ms until it
  // holds "serving socket". Changing those words in the server's message would make each demo run
  // fail at the start.
  bool WaitReady(uint32_t ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream in(log);
      // A log that does not exist yet reads as empty text, which counts as not ready rather than
      // as an error.
      std::string text((std::istreambuf_iterator<char>(in)), {});
      if (text.find("serving socket") != std::string::npos) return true;
      // Checked after the text, so a dead server ends the wait at once instead of using up the
      // whole time.
      if (!process.Running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Asks it to end, and ends it by force when it does not within 3 s.
  void Stop() { process.Stop(3000); }
};

// Binary here and in ReadFile, so that no newline is translated on Windows and the steps can
// compare contents byte for byte.
bool WriteFile(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// A missing file gives an empty string. The texts it is compared with are never empty, so a file
// that did not arrive shows up as different content.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Lists everything that lies there now, where LookAtDirectory tells only what changed.
void ShowDirectory() {
  std::vector<DirEntryInfo> entries;
  ListEntries(g_watcher->dir(), &entries);
  if (entries.empty()) Say("      dir: (empty)");
  for (auto &e : entries) Say("      dir:   " + Describe(g_watcher->dir(), e));
}

std::string Printable(const std::vector<uint8_t> &b) {
  return Quoted(reinterpret_cast<const char *>(b.data()), b.size());
}

// `ok` starts false, so a step that was never reached, as when the server did not start, is
// counted as failed.
struct Step {
  const char *title;
  bool ok = false;
};

// A request answered asynchronously; the parts are collected and checked.
bool AsyncStep(uint32_t kind, const std::string &body, size_t expectedParts) {
  AsyncRequest r;
  r.target = "SERVER";
  r.kind = kind;
  r.data.assign(body.begin(), body.end());
  r.guardMs = kStepMs;
  // The id exists only once the request is sent. Looking right away gives the request file a
  // chance to be shown before the server's next scan takes it.
  r.afterSend = [&](int32_t id) {
    Say("    sent request " + std::to_string(id) + " (code " + std::to_string(kind) + ", body " +
        Quoted(body) + ")");
    LookAtDirectory();
  };
  std::vector<Event> parts;
  Ending ending = SendAndWait(
      r,
      [&](const Event &e) {
        parts.push_back(e);
        Say("    answer part " + std::to_string(parts.size()) + ": code " + std::to_string(e.code) +
            ", body " + Printable(e.data) + (e.lastPart ? ", final" : ", more to come"));
      },
      OnOtherEvent, nullptr);
  std::string joined;
  bool shape = true;
  // Each part must carry the request's code, and the final mark must be on the last part and no
  // other: of three parts, the first two need lastPart 0 and the third a nonzero one.
  for (size_t i = 0; i < parts.size(); ++i) {
    joined.append(parts[i].data.begin(), parts[i].data.end());
    shape = shape && parts[i].code == static_cast<int32_t>(kind) &&
            (parts[i].lastPart != 0) == (i + 1 == parts.size());
  }
  if (ending != Ending::Final) Say(std::string("    FAILED: ") + EndingWords(ending));
  // The server echoes, so the joined parts must equal the body sent. With no parts at all the
  // shape test passes trivially, and the count is what fails the step.
  return ending == Ending::Final && shape && parts.size() == expectedParts && joined == body;
}

}  // namespace

// Sets up the directories and files, starts the server, opens this side's socket and runs the five
// steps in order. A failed start skips the steps but not the end: closing, stopping the server,
// printing its log, the summary and the removal are reached either way.
int DemoMain(int argc, char **argv) {
  Args args;
  int early = kExitOk;
  if (!ParseCommand("demo", kUsage, argc, argv, {{"keep", false}, {"help", false}}, &args, &early))
    return early;
  std::string error;
  if (!args.positional().empty()) return UsageError("demo", "takes no arguments");
  // Static so that the stop handler, a lambda without captures, can reach them. Each is filled in
  // as soon as there is something to clean up, so an early signal undoes just what exists.
  static Server *running = nullptr;
  static std::string made;
  static bool keep = false;
  keep = args.Has("keep");
  // Installed before the directory is made. The handler stops the server first, so that it no
  // longer writes into the directory being removed.
  InstallStopSignals("demo", [] {
    if (running) running->Stop();
    std::error_code ec;
    if (!made.empty() && !keep) fs::remove_all(made, ec);
  });
  std::string self = ExecutablePath();
  std::error_code ec;
  // Without its own path the demo could start no server, so no directory is made then, and the one
  // test for an empty `base` covers both failures.
  std::string base =
      self.empty() ? "" : MakeUniqueDirectory((fs::temp_directory_path(ec) / "yxcomm-demo-").string());
  if (base.empty()) {
    std::fprintf(stderr, "yxcomm demo: cannot make a temporary directory or find myself\n");
    return kExitNetwork;
  }
  made = base;
  const std::string comm = base + "/comm", files = base + "/files", work = base + "/work";
  fs::create_directory(comm, ec);
  fs::create_directory(files, ec);
  fs::create_directory(work, ec);
  std::string big;
  // Whole lines are added until the text reaches 40000 bytes. Two parts of 16384 hold only 32768,
  // so the fetch needs at least three.
  for (int i = 0; big.size() < 40000; ++i) big += "line " + std::to_string(i) + " of hello.txt\n";
  const std::string note = "a note pushed by the demo\n";
  WriteFile(files + "/hello.txt", big);
  WriteFile(work + "/note.txt", note);

  Say("yxcomm demo: two processes talk through nothing but a directory.");
  Say("  communication directory: " + comm);
  Say("  the server keeps its files in " + files + "; this side works in " + work);

  Server server;
  server.log = base + "/serve.log";
  running = &server;
  // The order matters: the code below sets steps[0] to steps[4] by index, and the summary numbers
  // them from it.
  std::vector<Step> steps = {{"a one-part answer"},
                             {"a three-part answer"},
                             {"a blocking request"},
                             {"a file fetch"},
                             {"a file send"}};
  // --part-size 10 fixes the part counts checked below: "hello" fits in one part, the 30-byte body
  // takes three. --no-wake matches o.wake on this side.
  bool started = server.Start(self, {comm, "--socket", "SERVER", "--root", files, "--part-size",
                                     "10", "--scan", std::to_string(kScanMs), "--no-wake"}) &&
                 server.WaitReady(kStepMs);
  if (!started) {
    Say("  FAILED: the server did not start");
  } else {
    Say("  started \"yxcomm serve\" as process " + std::to_string(server.process.id()) +
        ": socket SERVER, echo answers in parts of at most 10 bytes");
  }
  CommOptions o;
  o.mainDir = comm;
  o.scanMs = kScanMs;
  o.timeoutMs = 5000;
  // The narration looks at the directory once per scan: both sides poll, so
  // that every file lies there long enough to be shown.
  o.wake = false;
  // The socket is opened only after the directory is, and `error` holds the message of whichever
  // call failed.
  if (started && (!OpenComm(o, &error) || !OpenSocket("DEMO", 1, &error))) {
    Say("  FAILED: " + error);
    started = false;
  }
  if (started) {
    g_watcher = std::make_unique<DirWatcher>(comm);
    // A first look with an empty callback: what already lies in the directory is taken note of
    // without being narrated.
    g_watcher->Look([](DirWatcher::Change, const DirEntryInfo &) {});
    // At 5 ms it fires about four times per 20 ms scan.
    uint32_t timer = SetLoopTimer(5, LookAtDirectory);
    Say("  this process opened socket DEMO in the same directory.");

    Say("\n1. A one-part answer. DEMO drops a request file named after the socket");
    Say("   it is for; SERVER takes it in, deletes it, and writes the answer as");
    Say("   the response file of the request id, which DEMO claims by renaming it.");
    steps[0].ok = AsyncStep(7, "hello", 1);

    Say("\n2. A three-part answer. The server sends the 30-byte echo in three parts;");
    Say("   each waits until DEMO has claimed the one before, under the same name.");
    steps[1].ok = AsyncStep(7, "[part 1/3][part 2/3][part 3/3]", 3);

    Say("\n3. A blocking request. The call returns only when the whole answer is in");
    Say("   the caller's buffer: the first part's code, then the body. The 11-byte");
    Say("   echo comes in two parts, and the library joins them in the buffer.");
    {
      AsyncRequest r;
      r.target = "SERVER";
      r.kind = 8;
      std::string body = "wait for me";
      r.data.assign(body.begin(), body.end());
      std::vector<uint8_t> answer;
      Ending ending = SendBlocking(r, 256, nullptr, &answer);
      // The code as two bytes, low byte first, then the 11 bytes of text: 13 in all. The code
      // stands once, though the echo came in two parts.
      std::vector<uint8_t> expected = {8, 0};
      expected.insert(expected.end(), body.begin(), body.end());
      Say("    the call returned: " + EndingWords(ending) + "; buffer " +
          Hex(answer.data(), answer.size()) + " (code 08 00, then " + Quoted(body) + ")");
      steps[2].ok = ending == Ending::Final && answer == expected;
    }

    Say("\n4. A file fetch. DEMO asks for hello.txt (" + std::to_string(big.size()) +
        " bytes); the server answers");
    Say("   in parts of up to 16384 bytes, and the library writes them into a file");
    Say("   of the communication directory, which is then moved to " + work + ".");
    {
      Transfer t;
      t.target = "SERVER";
      t.remote = "hello.txt";
      t.local = work + "/fetched.txt";
      t.blocking = true;
      TransferResult res = Fetch(t, OnOtherEvent);
      bool same = ReadFile(t.local) == big;
      Say("    " + res.message + (same ? "; identical to the server's file" : "; CONTENT DIFFERS"));
      steps[3].ok = res.exit == kExitOk && same;
    }

    Say("\n5. A file send. DEMO copies note.txt into the communication directory;");
    Say("   the library puts its content into the request and deletes the copy,");
    Say("   and the server stores it in its files.");
    {
      Transfer t;
      t.target = "SERVER";
      t.remote = "note.txt";
      t.local = work + "/note.txt";
      t.guardMs = kStepMs;
      std::string why;
      // A file that does not fit is never sent; the reason becomes the step's result and is
      // printed like any other message.
      TransferResult res = PushFits(t, &why) ? Push(t, OnOtherEvent) : TransferResult{kExitNetwork, why};
      // Both copies are compared, because the library deletes the file it was given: that must be
      // the copy in the communication directory, not the caller's own.
      bool same = ReadFile(files + "/note.txt") == note && ReadFile(t.local) == note;
      Say("    " + res.message + (same ? "; the server's copy is identical, ours is still there"
                                       : "; CONTENT DIFFERS"));
      steps[4].ok = res.exit == kExitOk && same;
    }
    // Long enough for two more scans before the last listing.
    RunLoopFor(50);
    Say("\n  the directory at the end:");
    ShowDirectory();
    if (timer) KillLoopTimer(timer);
    g_watcher.reset();
  }
  CloseComm();
  server.Stop();
  // Cleared once the server is stopped, so a later signal does not stop it again through a pointer
  // to this local object.
  running = nullptr;
  Say("\n  what the server printed:");
  {
    // Closed before the directory goes: Windows removes no open file.
    std::ifstream log(server.log);
    for (std::string line; std::getline(log, line);) Say("    | " + line);
  }

  int failed = 0;
  Say("");
  for (size_t i = 0; i < steps.size(); ++i) {
    Say(std::string("  ") + (steps[i].ok ? "ok     " : "FAILED ") + std::to_string(i + 1) + ". " +
        steps[i].title);
    if (!steps[i].ok) ++failed;
  }
  // Stays true with --keep: a directory left on purpose is no failure.
  bool removed = true;
  if (args.Has("keep")) {
    Say("  kept " + base);
  } else {
    fs::remove_all(base, ec);
    removed = !ec && !fs::exists(base);
    if (!removed) Say("  could not remove " + base);
  }
  Say(failed ? "yxcomm demo: " + std::to_string(failed) + " of 5 steps failed"
             : "yxcomm demo: all five steps worked");
  // A stop signal decides the exit status, whatever the steps gave.
  if (StopRequested()) return StopExitStatus();
  // A directory that could not be removed fails the run even when all five steps worked.
  return failed == 0 && removed ? kExitOk : kExitTimeout;
}

const char *DemoHelp() { return kUsage; }

}  // namespace yxcli
