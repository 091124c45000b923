// The one interface between the core and the operating system.
//
// The core never includes a system header for time, timers, messages,
// dialogs or files: it calls these functions. Each backend (unix/, win/)
// implements all of them; nothing here may be specific to one backend.
#pragma once

#include <cstddef>
#include <cstdint>

namespace yx::plat {

// ---------------------------------------------------------------- paths

// The buffer every path of the library is built in: the 259 characters
// that Windows takes in a path, and a terminator. A path that does not fit
// is refused, never cut (a cut path names another file).
constexpr size_t kPathSize = 260;

// Separator used to join a directory and a file name.
extern const char kPathSep;

// True for a character that ends a directory part of a path on this
// platform ("/" on Unix; "\" and "/" on Windows).
bool IsPathSep(char c);

// True when `name` names one plain file inside a directory here: not
// empty, not "." or "..", without "/", "\" or ":"; on Windows also no name
// the system takes for a device (CON, NUL, COM1, LPT1, ... with any
// extension and in any case), none that ends in "." or " " (the system
// strips them, naming another file) and none with a character Windows
// refuses in names. Names that come from outside (a peer's response name,
// socket names, the names of transferred files) are opened only then.
bool IsPlainFileName(const char *name);

// ---------------------------------------------------------------- time

// Milliseconds from a monotonic clock, unsigned 32-bit, wrapping.
uint32_t GetTickCount();

// ---------------------------------------------------------------- messages and timers

// Window handle: the wait dialog and the parents the host passes.
using Window = void *;

// Message numbers the core handles (their Windows values).
enum : uint32_t {
  kWmInitDialog = 0x0110,
  kWmTimer = 0x0113,
  kWmNcDestroy = 0x0082,
};

// Procedure of a thread timer: runs when the thread that set the timer
// dispatches the timer's message.
using TimerProc = void (*)(uint32_t timerId, void *context);

// A periodic timer of the calling thread with no window. A period of 0 runs
// at the shortest period the platform has. Returns 0 on failure.
uint32_t SetThreadTimer(uint32_t periodMs, TimerProc proc, void *context);
// Stops a thread timer of the calling thread. True when it was running.
bool KillThreadTimer(uint32_t timerId);

// A timer on a window (the wait dialog) that delivers kWmTimer to the
// window's procedure with wParam = id. Returns the id, or 0 on failure.
uint32_t SetWindowTimer(Window window, uint32_t id, uint32_t periodMs);
bool KillWindowTimer(Window window, uint32_t id);

enum class Pump { Empty, Quit, Dispatched };
// Takes the next message of the calling thread's queue (removing it) and
// translates and dispatches it. A quit message is taken and swallowed.
Pump PumpOne();

// Sleeps until the calling thread has a message, a due timer or a due change
// wake, or at most maxMs milliseconds. Never spins.
void WaitForMessage(uint32_t maxMs);

// ---------------------------------------------------------------- change wake
//
// The library runs one change wake, on the host's thread, and calls every
// function below from that thread; so do the contract's tests. What a wake
// belongs to differs between the systems. On Linux each thread has a wake
// of its own (its own queue, watches and procedure), which no other thread
// sees. On Windows the wake is the process's: one watcher thread, and a
// message-only window made by the thread that starts the wake while none
// runs; its procedure runs on that thread whichever thread starts it again,
// posts a wake or changes the list, and it is stopped on that thread.

// Procedure of the change wake: runs on the wake's thread (above), from its
// message loop (PumpOne, WaitForMessage's callers, the host's loop, the
// wait dialog), as a timer's procedure does.
using WakeProc = void (*)(void *context);
// Whether a change concerns the caller: called on the wake's thread, from
// its loop, for each name created in, renamed into or written in a watched
// directory, and with `gone` for one renamed away (some systems tell only
// some of these), with the directory's index in the list last given to
// WatchDirectories (a directory watched under several names is told under
// each); true when it does. Called with index -1 and no name when changes
// were lost (the system's queue overflowed, a watched directory itself
// went): the wake is then due whatever the answer.
using ChangeFilter = bool (*)(int dirIndex, const char *name, bool gone, void *context);
// The most directories one wake watches.
constexpr int kMaxWatchedDirs = 32;

// Starts the change wake: from now on a change (a file created in, renamed
// into or written in a watched directory; some systems also tell files
// renamed out or removed), or a PostWake, makes the wake's loop run `proc`
// once; changes that come while a wake is due fold into it. With a filter,
// only a change that it finds of concern (or lost changes) makes a wake
// due. False when the platform can tell no changes (the caller then only
// polls). Starting it again replaces the procedure and the filter.
//
// A loop that a run of changes of no concern keeps waking takes them in
// batches: while none of its last changes was of concern, nor a PostWake or
// ChangeSerial asked (on Linux also IsWatched), for a while, it looks at its
// changes at most every few milliseconds (see SetFullLookCheap), so that a
// busy neighbour costs a bounded number of wakeups a second; a change of
// concern waits at most that long, and ends the batches.
bool StartChangeWake(WakeProc proc, ChangeFilter filter, void *context);
// Stops the wake and drops every watch; where a watcher thread runs, it is
// joined, and a wake still on its way never runs. Nothing when no wake runs.
void StopChangeWake();
// Watches exactly these directories from now on, at most kMaxWatchedDirs
// paths, each named once (the caller leaves out repeats: two names of one
// directory are two entries, with one watch between them). A directory that
// cannot be watched (gone, a file system that tells no changes, a limit of
// the platform) is not watched, silently; a later call tries it again, and a
// directory whose watch went (removed, replaced, unmounted) is watched again
// by a later call once it is back. Where what a file system tells is known
// before a watch is tried (Linux: asked once per directory and kept with its
// move ways), a directory on one that tells no changes is tried again only
// once a move has found its file system changed.
void WatchDirectories(const char *const *paths, int count);
// True when changes in `path` are told: it is one of the watched directories
// and its watch holds.
bool IsWatched(const char *path);
// Asks for a wake of the wake's loop as soon as it runs its messages
// (folded like a change). Nothing when no wake runs.
void PostWake();
// Whether a cycle that looks at everything costs the caller little now (few
// requests in flight). On Linux, while it does, a loop that a busy
// neighbour's changes keep waking stops being told of any change for a
// batch, and then hears that changes were lost; otherwise it only reads
// them in batches. The Windows wake only ever reads in batches, and takes
// no notice of this.
void SetFullLookCheap(bool cheap);
// A number that moves on whenever a change has been seen in a watched
// directory (it wraps), of concern or not. A wait notes it, and sleeps only
// while it stays; asking for it keeps the loop from reading in batches.
uint32_t ChangeSerial();

// ---------------------------------------------------------------- dialog and message box

using DialogProc = intptr_t (*)(Window window, uint32_t message,
                                uintptr_t wParam, intptr_t lParam);

// Runs the library's invisible wait dialog modally on the calling thread:
// kWmInitDialog first, then every message of the thread is dispatched until
// the procedure calls EndDialog; kWmNcDestroy last. `parent` is disabled
// meanwhile. Returns the EndDialog result, or -1 when no dialog could be made.
intptr_t RunWaitDialog(Window parent, DialogProc proc);
void EndDialog(Window window, intptr_t result);
void MoveWindow(Window window, int x, int y, int width, int height, bool repaint);

enum : uint32_t {
  kMbOk = 0x0,
  kMbRetryCancel = 0x5,
  kMbTaskModal = 0x2000,
};
enum : int32_t { kIdOk = 1, kIdCancel = 2, kIdRetry = 4 };

// Task-modal message box; the thread's messages keep flowing while it is
// shown. Returns kIdOk, kIdCancel or kIdRetry.
int32_t MessageBox(Window owner, const char *text, const char *caption,
                   uint32_t flags);

// ---------------------------------------------------------------- files
//
// Every call of this section and of the directory listing that fails sets
// LastError(), the calling thread's cause of its last failure, to an errno
// value (EEXIST, ENOENT, EACCES, ...) on every system: each backend maps
// its system's codes once. LastSystemError() keeps the system's own code
// of the same failure, for the few reports whose numbers are the system's.
// A call that succeeds leaves both as they were.

// Handle of an open file; kNoFile (-1) for none. Pointer-sized: the
// Windows backend keeps a system handle in it, which is a pointer on 64-bit
// Windows.
using File = intptr_t;
constexpr File kNoFile = -1;
static_assert(sizeof(File) == sizeof(void *), "a File holds a system handle whole");

enum class Share {
  DenyNone,   // reading with sharing not denied
  DenyWrite,  // reading with writes denied to others
};

// Creates a file, or empties an existing one, for writing. kNoFile on failure.
File Create(const char *path);
// Creates exclusively: fails when the name exists. kNoFile on failure
// (LastError() is EEXIST when the name is taken).
File CreateNew(const char *path);
// Opens for reading. A negative result on failure.
File OpenRead(const char *path, Share share);
// Creates or empties for reading and writing. kNoFile on failure.
File OpenCreate(const char *path);
// Bytes read, 0 at end of file, negative on error.
int32_t Read(File f, void *buffer, uint32_t count);
// Bytes written, negative on error.
int32_t Write(File f, const void *buffer, uint32_t count);
// Origins: 0 start, 1 current, 2 end. New position, or -1 on error.
int32_t Seek(File f, int32_t offset, int origin);
// 0 on success, -1 on error.
int32_t Close(File f);

// Moves that never replace. Each directory's file system is asked, by its
// first moves, for what it offers, and asked again when a move fails in a
// way that says the file system changed (a remount). Each move takes the
// strongest way there:
//  - Rename:  one rename that fails when `to` exists (the kernel's flag on
//             Linux, the system's rename on Windows);
//  - Link:    (publishing only) a hard link that fails when `to` exists,
//             then the removal of the caller's own source;
//  - Reserve: `to` is reserved by an exclusive create, and the source
//             renamed onto that empty placeholder, the only file ever
//             replaced; a shared source is looked up first, so a move that
//             finds nothing costs one lookup. Claims take this way wherever
//             the flag is refused (SMB and SFTP through FUSE).
enum class MoveWay { Unknown, Rename, Link, Reserve };

// Renames `from` to `to` atomically and never replaces an existing `to`:
// 0 on success, -1 on failure with LastError() telling why (the name of
// `to` being taken gives EEXIST's value).
int RenameNoReplace(const char *from, const char *to);
// RenameNoReplace of a file that others may move too and that is never
// empty once whole (a message part). Where the way reserves `to` before it
// renames (Reserve), an empty source may be another writer's reservation:
// it is left in place, and the move fails with ENOENT's value as for a
// missing source. Where the move is one step of the system, an empty file
// moves as any other, and what that means is the caller's to decide.
int RenameFilledNoReplace(const char *from, const char *to);
// RenameNoReplace for a source nobody else knows: the caller's own
// temporary file, published under `to`. Where a file system reports the
// step as failed although it took it (sshfs looks the new name up again
// after a link, and a peer may have claimed it by then), the file counts as
// published. Never for a claim, whose source others share. A failure with
// EEXIST's value is the file system's own answer that `to` is taken now
// and leaves `ownFile` in place: trying again is how a writer waits for
// the name to come free, where a lookup may still show a file removed
// elsewhere (an SMB mount through FUSE does for about a second).
int PublishNoReplace(const char *ownFile, const char *to);
// The way moves into `dirPath` take now (claims and other moves, or
// publishes); Unknown before the directory's first move told.
MoveWay DirectoryMoveWay(const char *dirPath, bool publish);
// Renames `from` to `to`, atomically replacing an existing `to`. 0 or -1.
// `from` is the caller's own temporary file: where the system reports the
// step as failed although it took it (a peer took `to` away at once), the
// move counts as done when `from` is gone.
int RenameReplace(const char *from, const char *to);
// Deletes one file (never a directory). 0 or -1 with LastError().
int RemoveFile(const char *path);
// RemoveFile in one attempt: a file the system refuses for a moment (held
// open elsewhere, a sharing violation) fails at once instead of after the
// backend's short retry, for a caller that tries again later anyway.
int RemoveFileOnce(const char *path);
// Remove later: deletes a file under a name of the caller's own, one that
// nobody else writes (its temporary file, a request it took in, an answer
// part it claimed). A removal the file system refuses for now (a network
// client that fails every call for a few seconds while it reconnects, a
// file held open elsewhere, a read-only directory) is kept and tried again
// by RemoveOwnFilesLeft, so that such a file is not left for good. 0, or -1
// with LastError(); a missing file is not kept, and a name is kept once
// however often its removal fails. At most kRemovalsKept names wait, for
// the process; a failure beyond that lets the oldest go (the one likeliest
// never to go: a file held open for good, a read-only directory), to the
// directory cleanup. Any thread may call it.
constexpr int kRemovalsKept = 16;
int RemoveOwnFile(const char *ownFile);
// Tries each kept name once again, in one attempt (RemoveFileOnce), oldest
// first: a name that still cannot go is kept again, one whose file is
// missing is forgotten. Its callers
// are the retry's pace: the start of every write, every tick of the scan
// timer and the close of the last communicator. One load of a flag, and no
// system call, when nothing waits. LastError() and LastSystemError() stay
// as they were.
void RemoveOwnFilesLeft();
// True when `path` is on a network client's mount and its directory's
// listing holds the name now. Such a mount may answer lookups, and the
// checks that precede an exclusive create or a link, from a cache of names
// (a part claimed through another client's mount still "there" for about a
// second), while its listing is asked of the server; a writer waits on
// this before its move, whose refusal would come from the same cache. On
// other directories false, and no call is made: the move itself is the
// test there. LastError() and LastSystemError() stay as they were.
bool ListedOnShare(const char *path);
// 0 when `path` exists (mode 0), or exists and may be read and written
// (mode 6); -1 otherwise.
int Access(const char *path, int mode);
// What tells one file from another under the same name: the same stamp is
// the same file, unchanged (device and file number, size, last write).
struct FileStamp {
  uint64_t volume, file, size, written;
  bool operator==(const FileStamp &o) const {
    return volume == o.volume && file == o.file && size == o.size && written == o.written;
  }
};
// The stamp of an open file, or of the file a path names now (never
// following a link). False when there is none.
bool StampOfFile(File f, FileStamp *stamp);
bool StampOfPath(const char *path, FileStamp *stamp);
// What a path names now, never following a link.
enum class PathKind {
  None,     // nothing (LastError() tells why)
  Regular,  // a regular file, its size in *size unless `size` is null
  Other,    // a directory, a link, a device or a pipe
};
PathKind KindOfPath(const char *path, uint64_t *size);

// The errno value of the calling thread's last failed call (see above).
int LastError();
// Sets LastError() for the calling thread: for the rules above the backends
// that fail a call as the system would have. On Windows LastSystemError()
// is left as it was; on Linux the two are one number.
void SetLastError(int error);
// The system's own code of the last failure: the errno value itself on
// Linux; on Windows the system error code (GetLastError's, or the run-time
// library's _doserrno for the calls made through it).
uint32_t LastSystemError();
// The system's own codes (as LastSystemError() gives them) for a path
// whose directory does not exist, and for a path too long for the system.
uint32_t ErrorNotFound();
uint32_t ErrorNameTooLong();

// Keeps the calling thread's LastError() and LastSystemError() from its
// making and puts both back when it ends: for a helper that looks something
// up after a failure, so that its caller still learns the failure's own
// cause, in the errno value and in the system's code alike. The one way to
// keep them; nobody saves and restores them by hand.
class ErrorKeeper {
 public:
  ErrorKeeper();
  ~ErrorKeeper();
  ErrorKeeper(const ErrorKeeper &) = delete;
  ErrorKeeper &operator=(const ErrorKeeper &) = delete;
  // The LastError() kept: the failure the helper looks into.
  int Error() const { return error_; }

 private:
  int error_;
  uint32_t systemError_;
};

// ---------------------------------------------------------------- directory listing

struct FindEntry {
  char name[kPathSize];  // full name, terminated
  bool isDirectory;
};
using Find = void *;

// Lists a directory by a wildcard pattern (its last component holds "*" and
// "?", matched without regard to case; "*.*" matches every entry). Returns
// null when nothing matches or the directory cannot be listed, else a handle
// with the first entry in *entry.
Find FindFirst(const char *pattern, FindEntry *entry);
bool FindNext(Find find, FindEntry *entry);
void FindClose(Find find);

// True when `name` matches the wildcard `pattern` as FindFirst matches it.
bool WildcardMatch(const char *pattern, const char *name);

// True when `path` names a symbolic link (never followed by the cleanup).
bool IsSymbolicLink(const char *path);

// ---------------------------------------------------------------- process

// A number that differs between processes on one machine at one time.
uint32_t ProcessId();

// 64 bits from the system's random source (where that fails, from the
// clocks and the process id). Unlike the process id, such a number differs
// between processes on the different machines that share a directory.
uint64_t RandomNumber();

}  // namespace yx::plat
