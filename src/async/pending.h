// Requests this process has sent and not yet finished, and the send path.
#pragma once

#include <cstdint>

#include "core/paths.h"

namespace yx {

// A part of the request that was lost while the host's error callback ran,
// where no request fails: the next walk outside it ends the request before
// it claims anything more of it.
enum class LostPart : uint8_t { None, NeverOpened, Unreadable };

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
// Unlinks the record from the list as it is now and frees it; nothing when
// it is no longer in the list. Every walk under way that would visit it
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
