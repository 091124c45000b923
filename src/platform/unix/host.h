// What the Linux library's host API (src/api/host_unix.cpp) asks of this
// backend beyond platform.h: a loop for the host to run, the host's own
// descriptors beside its timers, how a directory's changes reach the loop,
// the fresh look for a name, and the prompt handler. It is the one header of
// unix/ that src/api includes, and it brings no system header with it: the
// exports are all defined there, and the backend keeps its system calls.
#pragma once

#include <cstdint>

namespace yx::plat::unix_host {

// Runs the calling thread's loop for up to `milliseconds`; with
// `onceDispatched`, returns after the first pass that dispatched anything.
// 0 when it stopped because a quit came (the quit is taken), else 1.
int32_t RunFor(uint32_t milliseconds, bool onceDispatched);
// Runs the calling thread's loop until a quit comes; returns its code.
int32_t RunUntilQuit();
// Posts the quit (with its exit code) to the calling thread: the innermost
// running loop ends.
void PostQuit(int32_t exitCode);

// A descriptor of the host's that the calling thread's loop waits on beside
// its timers (a self-pipe its signal handler writes to, a queue of change
// notices of its own): while it is readable, the loop runs `proc` as it runs
// a timer's procedure. Called again for the same descriptor, replaces the
// procedure; a null `proc` stops waiting on it. False when the thread has
// no room for another (kMaxDescriptors) or `fd` is negative.
using DescriptorProc = void (*)(int fd, void *context);
constexpr int kMaxDescriptors = 8;
bool WaitOnDescriptor(int fd, DescriptorProc proc, void *context);

// How a directory's changes reach the calling thread's loop.
enum class WatchState {
  Off,      // no change wake runs on this thread
  Held,     // its changes wake the loop
  Limit,    // a limit of the system: no queue, or no watch to be had
  Untold,   // its file system tells no changes made elsewhere
  Failed,   // it could not be watched for another reason (gone, no access)
  Unknown,  // not one of the watched directories
};
WatchState WatchStateOf(const char *path);

// Whether a file of this name is in its directory now, asked where the
// answer is fresh: 1 there, 0 not, -1 when it cannot be told (LastError()).
// On this machine's own file systems a lookup. A network client's mount may
// answer lookups from a cache (FUSE's entry cache and the client's own: a
// file removed through another glusterfs or smbnetfs mount is still found
// there for about a second), while its listing of the directory is asked of
// the server each time: there the name is looked for in a listing, at a
// cost that grows with the directory. What a directory's file system is, is
// asked once and kept with its move ways.
int NameListedNow(const char *path);

// The host's answer to a message box: one handler per process, set from any
// thread; null for none (the box then answers by itself).
using PromptHandler = int32_t (*)(void *context, const char *text, const char *caption,
                                  uint32_t buttons);
void SetPromptHandler(PromptHandler handler, void *context);

}  // namespace yx::plat::unix_host
