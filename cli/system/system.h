// What yxcomm asks of the system, in one place: files by descriptor and by
// path, processes, the thread's loop and its timers, the stop requests and
// their wake, the terminal, and change notices. The rooms above use only
// this (and rootpath.h); cli/system/unix/ is the POSIX side, and another
// system's side goes beside it. A failure is an errno value, as the
// library's are on both systems: the calls that return false or -1 leave it
// in errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace yxcli {

// ---------------------------------------------------------------- files by descriptor
// A file is an int descriptor, as the C run-time hands out on both systems;
// none is inherited by a child process.
constexpr int kStandardInput = 0;
constexpr int kStandardOutput = 1;
constexpr int kStandardError = 2;

// Opens `path` to read. With `noWait` a FIFO or a device never blocks the
// open (it is refused later as not regular). -1 when it cannot be opened.
int OpenToRead(const std::string &path, bool noWait = false);
// Opens `path` to read the data it holds: a regular file, or a pipe, FIFO
// or device, read to its end (the open itself never waits for a FIFO's
// writer). -1 when it cannot be opened, or with EISDIR for a directory.
int OpenData(const std::string &path);
// Creates `path` to write, which must not exist yet (EEXIST otherwise);
// rw-r--r-- before the umask. -1 when it cannot be made.
int CreateNew(const std::string &path);
// Creates `path` to write, which must not exist yet (EEXIST otherwise);
// rw------- whatever the umask, for a temporary that holds a user's file
// before it is given its mode and renamed into place. -1 when it cannot be
// made.
int CreatePrivate(const std::string &path);
// Gives the file at `path` the permissions of the file `like` (followed
// through a link; set-user-id and set-group-id left out), and its owner
// and group where this user may give them,
// as `sed -i` keeps them for a file it replaces; when nothing is at `like`,
// the mode a new file gets under the umask (rw-rw-rw- less it). False, with
// errno, when the permissions could not be set.
bool GiveModeOf(const std::string &path, const std::string &like);
// False when the close reported an error (data that did not reach the file).
bool CloseFile(int fd);
// Flushes the file to its storage; false when that failed.
bool SyncFile(int fd);

// Reads into `buf` until `size` bytes are there, the file ends or a read
// fails (an interrupted read is repeated). Returns how many bytes are
// there, or -1 when a read failed.
std::ptrdiff_t FillBuffer(int fd, uint8_t *buf, size_t size);

// Moves the file's position to `offset`; false when it cannot.
bool SeekTo(int fd, uint64_t offset);

// Writes all `length` bytes (an interrupted or short write is continued).
// False when a write failed or took nothing.
bool WriteAll(int fd, const uint8_t *data, size_t length);

// Up to `size` first bytes of the regular file at `path`, opened without
// following a link or waiting (a FIFO never blocks). False, with *got 0,
// when the file is not there, is not a regular file or cannot be opened;
// *got tells how much was read otherwise.
bool ReadHead(const std::string &path, uint8_t *buf, size_t size, size_t *got);

// ---------------------------------------------------------------- output
// What yxcomm prints goes through a writer thread of its own, to standard
// output or to the log file that OutputToFile opened. A reader that stops
// reading (a pager left open, a stuck log shipper) then stalls that thread
// only: the exchange goes on, and a stop signal still ends the process,
// whose last act never waits on the writer for longer than it is told.
enum class OutputTake {
  Queued,   // taken, to be written in order
  Dropped,  // left out: the backlog (1 MiB) was full
  Stopped,  // left out: a stop signal came while it waited for room
  Failed,   // left out: a write has failed (OutputError tells why)
};
// Hands `bytes` to the writer. With `mayDrop` (a log line) it is dropped
// when the backlog is full; without, it waits for room, until a stop signal.
OutputTake QueueOutput(std::string bytes, bool mayDrop);
// Waits until all that was handed over is written: true then, false when a
// write failed, or when a stop signal came and `afterStopMs` more passed.
bool FinishOutput(uint32_t afterStopMs);
// The first error a write gave (0 while none); writing ends at it.
int OutputError();
// Bytes handed over and not yet written.
size_t OutputBacklog();
// From now on, what is handed over is appended to the file `path` (made
// rw-r--r-- before the umask when missing) in place of the output before;
// lines already handed over still go where they were meant to. False with
// errno when it cannot be opened: the output stays as it was.
bool OutputToFile(const std::string &path);

// ---------------------------------------------------------------- files by path
// What ends a directory part of a path as the system reads it: "/" on Linux
// (where "\\" is a character of a name), either slash on Windows.
#ifdef _WIN32
inline constexpr char kPathSeparators[] = "/\\";
#else
inline constexpr char kPathSeparators[] = "/";
#endif

// What the system tells of a file.
struct FileFacts {
  bool regular = false;
  bool directory = false;
  bool link = false;  // only when links are not followed
  uintmax_t size = 0;
  int64_t changeNs = 0;  // the inode's change time
  bool mine = false;     // owned by the user this process runs as
  uint64_t device = 0, inode = 0;  // which file it is
};

// The facts of `path`, of a link itself unless `followLinks`. False when
// it cannot be looked at (ENOENT: it is not there).
bool LookAt(const std::string &path, FileFacts *out, bool followLinks = false);
// The same of an open file.
bool LookAtOpen(int fd, FileFacts *out);
// Whether this process may list, create and remove files in `dir`.
bool MayWriteIn(const std::string &dir);
// The names in `dir`, "." and ".." left out, in the order the system lists
// them. False when the directory cannot be listed.
bool ListNames(const std::string &dir, std::vector<std::string> *names);

// Renames `from` to `to`, replacing a file there (EXDEV: across file systems).
bool RenameFile(const std::string &from, const std::string &to);
// Renames `from` to `to` only when nothing is there (EEXIST otherwise).
bool RenameNoReplace(const std::string &from, const std::string &to);
bool RemoveFile(const std::string &path);
bool RemoveDirectory(const std::string &path);
// Makes a new directory `prefix` and six characters of its own; its path,
// or "" when none could be made.
std::string MakeUniqueDirectory(const std::string &prefix);
// The directory the user names for temporary files ($TMPDIR); "" when
// none is named.
std::string UserTempDirectory();
// Where temporary files go when the user names no directory: /tmp.
std::string DefaultTempDirectory();
// Why this process could not remove the mailbox `name` in `dir`, in the
// system's words where the permissions tell them.
std::string WhyNotRemovable(const std::string &dir, const std::string &name);

// The turn of a lock file: held by this process, busy (another holds it,
// or the file was replaced meanwhile), refused (the lock file is there, and
// this user may not open it: waited on like a busy one, never passed by),
// or not to be had on this file system.
enum class LockTake { Held, Busy, Refused, NoLocks };
// Tries to take `path` (made when missing) without waiting; *fd keeps it
// while it is held.
LockTake TryLockFile(const std::string &path, int *fd);
// Gives the turn back: the file is removed while still held, so that no one
// locks it between, and closed.
void UnlockFile(const std::string &path, int fd);

// ---------------------------------------------------------------- processes
long ProcessId();
// True when no process `pid` lives (one of another user still lives).
bool ProcessGone(long pid);
// The path of this program; "" when the system does not tell it.
std::string ExecutablePath();

// A child process, started and stopped by its id only.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;
  // Starts `path` with `args` (the program's name first), its standard
  // output and error written to `outputPath`.
  bool Start(const std::string &path, const std::vector<std::string> &args,
             const std::string &outputPath);
  bool Running();
  // Asks it to end, and ends it by force when it has not within `graceMs`.
  void Stop(uint32_t graceMs);
  long id() const { return pid_; }

 private:
  long pid_ = -1;
};

// A standard descriptor that is closed would be taken by the next file the
// program opens, and its output would land there: each is held by the null
// device instead, standard output read-only so that writing to it still
// fails as it would have. A closed pipe is an error to report, not a signal
// that ends the process before it has cleaned up.
void HoldStandardDescriptors();

// ---------------------------------------------------------------- the loop
// The thread's loop, which runs the library's scans and wakes, the timers
// below and the wakes of the stop requests and change notices: here the
// library's own (yxcomm_host.h); on Windows, the thread's message loop.
// Runs it for `ms` (0: one pass over what is due now), or until EndTurn.
void RunLoopFor(uint32_t ms);
// Runs it until a pass has dispatched something, `ms` have passed or EndTurn.
void RunLoopOnce(uint32_t ms);
// Ends the loop's current turn once what runs now returns.
void EndTurn();
// Runs `tick` from the loop every `periodMs`; the timer, or 0 when none
// could be set.
uint32_t SetLoopTimer(uint32_t periodMs, void (*tick)());
void KillLoopTimer(uint32_t timer);

// ---------------------------------------------------------------- stop requests
// SIGINT, SIGTERM and SIGHUP ask the process to stop. Each only notes
// itself (the first one counts) and wakes the host loop, which then calls
// `fromLoop`: by a wake among the loop's descriptors, or, where none can
// be had, by a timer every 50 ms, which is told on standard error. Called
// again, it keeps the wake it has.
void CatchStopRequests(void (*fromLoop)());
// Called when the clean-up is done and the process is about to end. On
// Windows, the session's end (logoff, shutdown) waits for it before it
// lets the system go on; elsewhere nothing waits.
void CleanUpDone();
// The signal that asked to stop; 0 while none has.
int StopSignal();
// 128 + the signal (130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP); 0
// while none has come.
int StopExitStatus();
// "SIGTERM" or "SIGHUP" when that signal asked to stop, "SIGINT" otherwise.
const char *StopSignalName();
// SIGUSR1 asks to open the log file again (once logrotate moved it away):
// from the call on it is noted, and wakes the loop as a stop does, which
// then calls the `fromLoop` of CatchStopRequests. Without the call SIGUSR1
// keeps the system's own meaning.
void CatchReopenRequests();
// Whether a reopen was asked since the last call.
bool TakeReopenRequest();
// What asks for it, for the log: "SIGUSR1"; on Windows, a service's reopen.
const char *ReopenRequestName();

// ---------------------------------------------------------------- services
// A program the system's service manager starts, stops and restarts
// (Windows); elsewhere none of these is to be had, and each says so in
// *error. The service runs `path` with `args` (the program's name left
// out); it starts with the system, and the manager starts it again
// after a crash or a failed exit, at most three times a day.
bool InstallService(const std::string &name, const std::string &displayName,
                    const std::string &path, const std::vector<std::string> &args,
                    std::string *error);
// Starts it and waits until it runs (or failed to start).
bool StartService(const std::string &name, std::string *error);
// Asks it to stop and waits until it has.
bool StopService(const std::string &name, std::string *error);
// Passes it "paramchange", which a running yxcomm service takes as a
// request to open its log file again.
bool AskServiceToReopen(const std::string &name, std::string *error);
// Removes it, stopped or not (a running one is removed once it stops).
bool RemoveService(const std::string &name, std::string *error);
// Runs `body` as the service `name`, when the manager started this process
// for it: its stop and the system's shutdown come as stop requests
// (CatchStopRequests), its "paramchange" as a reopen request, and standard
// error is appended to `errorLog` (unless ""). *status is what `body`
// returned; false, with *error, when the manager did not start this
// process.
bool RunAsService(const std::string &name, const std::string &errorLog,
                  const std::function<int()> &body, int *status, std::string *error);

// ---------------------------------------------------------------- terminal
bool IsTerminal(int fd);
// Waits up to `ms` for input on `fd`: 1 when there is some, 0 when the time
// passed, -1 on an error (EINTR: a signal came).
int WaitForInput(int fd, int ms);

// ---------------------------------------------------------------- time
// The calendar time of `secs` since the epoch, in UTC.
std::tm UtcTime(std::time_t secs);

// ---------------------------------------------------------------- change notices
// What the system says changed in a watched directory.
struct Notice {
  enum class Kind {
    Entry,          // `name` came, changed or went
    Overflow,       // notices were lost: every watched directory may have changed
    DirectoryGone,  // the directory of `watch` went (removed, moved, unmounted); its watch ends
  };
  Kind kind = Kind::Entry;
  int watch = -1;
  std::string name;
  bool arrived = false;  // created or moved in
};

// Opens the change notices, read from the host loop: `onNotice` sees each
// notice, `afterNotices` runs once every notice at hand has been seen.
// False when there are none to be had (EMFILE, ENFILE: a limit; EMFILE too
// when the loop took no further descriptor).
bool OpenChangeNotices(std::function<void(const Notice &)> onNotice,
                       std::function<void()> afterNotices);
// Watches `dir` for its entries; the watch's number, or -1 (ENOSPC or
// ENOMEM: the system's limit of watches).
int WatchDirectory(const std::string &dir);
// Ends every watch and the notices.
void CloseChangeNotices();

}  // namespace yxcli
