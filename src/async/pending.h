// Requests this process has sent and not yet finished, and the send path.
#pragma once

#include <cstdint>

#include "core/paths.h"
#include "platform/platform.h"

namespace yx {

// A part of the request that was lost while the host's error callback ran,
// where no request fails: the next walk outside it ends the request before
// it claims anything more of it.
enum class LostPart : uint8_t { None, NeverOpened, Unreadable };

// A request whose mailbox held another request when it was sent, with
// WaitForMailbox. It waits whole in a line of files beside the mailbox,
// "TARGET.w1", "TARGET.w2", ... (no socket name has a dot, so none is a
// mailbox, and a peer that keeps the protocol never looks at them). A
// newcomer takes the place after the last one, never over another file, and
// keeps it: only the first of the line moves, into the mailbox, once the
// target has taken the request there, and the waiter behind it is the first
// from then on. So one turn costs one move however long the line is.
struct HeldRequest {
  char file[kPathSize];     // where the whole request lies now
  char mailbox[kPathSize];  // where it goes
  char target[17];  // the mailbox's name, for the wake's filter
  char localPath[kShortPathSize];  // a file send's local file, removed once published
  int place;  // its place in the line, 1 to 999; 0 the mailbox; -1 not in the line
  int before;  // the place of the waiter ahead of it; 0 when it is the first
  // The file in the place before, as the scan timer's cycles last saw it,
  // and since when unchanged while the mailbox lay free: the first of the
  // line that never moves in was left by a waiter that was killed.
  plat::FileStamp ahead;
  uint32_t aheadSince;
  bool aheadKnown;
};

struct PendingRequest {
  char dirPath[kPathSize];
  char targetName[7];
  int32_t id;
  uint32_t deadline;
  int32_t fileFetch;
  char localFileName[32];
  PendingRequest *next;
  uint64_t serial;  // unique per process: tells a freed owner from a new one
  PendingRequest *sameHash;  // the next record in its id's bucket
  LostPart lostPart;
  HeldRequest *held;  // not yet in the mailbox; null once published
};

// How long a send or an answer waits for its file, in milliseconds.
constexpr uint32_t FILE_WAIT_LIMIT_MS = 500000;

int32_t SendRequest(const char *dirName, const char *peerName, int32_t mode,
                    uint16_t kind, const void *data, int32_t length);
int32_t IsRequestPending(int32_t requestId);
void CancelAllRequests(const char *peerName);

// Head of the list, newest first.
PendingRequest *PendingHead();
// First record with that id (the newest), or null; the next one after `r`
// with the same id. Found through an index by id, not by walking the list.
PendingRequest *FindPending(int32_t id);
PendingRequest *NextWithSameId(const PendingRequest *r);
// The record with this serial if it is still in the list, or null.
PendingRequest *FindPendingBySerial(uint64_t serial);
// The same for a record whose id is known: through the index by id.
PendingRequest *FindPendingOf(int32_t id, uint64_t serial);
// Unlinks the record from the list as it is now and frees it (a request
// still held goes with its file); nothing when it is no longer in the list. Every walk under way that would visit it
// next moves on to its successor.
void RemovePending(PendingRequest *record);

// A zeroed record with its serial, not yet in the list; null without memory.
PendingRequest *NewPending();
// Puts a record made by NewPending at the head of the list.
void AddPending(PendingRequest *record);
// Frees a record that never went into the list.
void DiscardPending(PendingRequest *record);
// Number of records in the list.
int PendingCount();
// Number of records in the list whose request is still held.
int HeldCount();
// Gives the record its held request (it owns it from now on).
void SetHeld(PendingRequest *record, HeldRequest *held);
// The held request was published, or is given up: the record keeps no held
// file any more. With `removeFile`, the held file is removed first.
void DropHeld(PendingRequest *record, bool removeFile);

// Visits the list from the head to the end, even while the host's callbacks
// cancel records (the one to be visited next included): RemovePending
// advances every walk under way. Records added at the head meanwhile are
// not visited. Walks nest; each lives on its caller's stack.
class PendingWalk {
 public:
  PendingWalk();
  ~PendingWalk();
  PendingWalk(const PendingWalk &) = delete;
  PendingWalk &operator=(const PendingWalk &) = delete;
  // The next record to handle, or null at the end.
  PendingRequest *Next();

 private:
  friend void RemovePending(PendingRequest *record);
  PendingRequest *next_;
  PendingWalk *outer_;
};

// Moves the record's held request on, never over another file: into the
// place before its own (the mailbox from the first place), or into the
// line at its end when it is not in it yet. With `jump` (the scan timer's
// cycles), past a file in the place before that has not moved for a while
// (a waiter killed in the line leaves one that never does) into the
// nearest free place before it.
// Published (also for a record that holds nothing): the request lies in the
// mailbox, the local file of a file send is removed and the deadline starts
// anew. Waiting: still held, perhaps a place further on.
enum class HeldTry { Published, Waiting };
HeldTry AdvanceHeld(PendingRequest *r, bool jump);
// Whether a change that named `name` in the record's directory tells that
// the way ahead of the held request may have come free: for the first of
// the line an intake's private name (the target took its mailbox in), for
// the others the mailbox (the first moved in, and its place came free).
bool HeldPlaceFreed(const PendingRequest *r, const char *name);
// A held request is given up: its file goes, the record stays (and ends at
// the scan cycle like any request that got no answer).
void WithdrawHeld(PendingRequest *r);
// Every request still held is given up so (the communicator ends).
void WithdrawAllHeld();

bool LinkUp();

// Dispatches the thread's queued messages until it is empty or a quit
// message was taken.
void pumpHostMessages();

// One turn of the wait of a send or an answer for its file, begun at
// `start`: gives up when FILE_WAIT_LIMIT_MS has passed; otherwise pumps,
// sleeps until the next message or at most 1 ms, and takes the link down
// when the directory has become unreachable.
enum class FileWait { Again, TimedOut, Unreachable };
FileWait FileWaitTurn(const char *dirPath, uint32_t start);

}  // namespace yx
