// What the message loop and the dialogs of the Linux backend share.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace yx::plat::unix_loop {

// Takes and dispatches one message of the calling thread. With `cutoffNs`,
// only timers due at or before that clock reading (in unix_clock::NowNs
// terms) are taken, so that one pass runs each timer at most once.
// A quit message gives Pump::Quit and its code in *quitCode.
Pump PumpNext(const uint64_t *cutoffNs, int32_t *quitCode);

// Sleeps until `deadlineNs` (unix_clock::NowNs terms), the next due timer
// or a posted quit, whichever comes first.
void WaitUntilNs(uint64_t deadlineNs);

// Stops every timer of `window` on the calling thread.
void KillWindowTimers(Window window);

}  // namespace yx::plat::unix_loop

namespace yx::plat::unix_watch {

// The change wake of the calling thread, as the loop sees it.
// True when a wake is due (events are read from the queue first). With
// `cutoffNs`, only a wake that became due at or before it counts, so that
// one pass of the loop runs the wake at most once.
bool Due(const uint64_t *cutoffNs);
// Runs the due wake's procedure (the wake is no longer due meanwhile).
void Run();
// Sleeps until `deadlineNs` or until a change comes; false (nothing done)
// when no wake runs on this thread and the caller must sleep by itself.
bool SleepUntilNs(uint64_t deadlineNs);
// The queue a sleep waits on for changes, for a loop that waits on more
// descriptors than it: -1 when no wake runs on this thread, or while the
// queue is read only at a batch's end. *dueNow tells that a wake is due
// already, so nothing should sleep; *deadlineNs is brought forward to the
// end of a batch.
int SleepDescriptor(bool *dueNow, uint64_t *deadlineNs);

}  // namespace yx::plat::unix_watch

namespace yx::plat::unix_dialog {

// True while `window` is a dialog of the calling thread that may still get
// timers (made and not yet being destroyed).
bool AcceptsTimers(Window window);

// Calls the procedure of `window` when it is a live dialog of the calling
// thread; false when there is no such dialog.
bool Deliver(Window window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// Where MoveWindow last put a live dialog of the calling thread: x, y,
// width, height. False when there is no such dialog.
bool Placement(Window window, int placement[4]);

}  // namespace yx::plat::unix_dialog
