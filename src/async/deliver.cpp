// The claimed responses, queued in the order they were claimed, their
// delivery to the host, and the error that ends a request. The scan cycle
// fills the queue and delivers from it once a cycle (up to MessagesPerScan
// times).
#include "async/deliver.h"

#include <cstring>
#include <new>

#include "async/changes.h"
#include "async/pending.h"
#include "async/scan.h"
#include "async/socket.h"
#include "files/carbon.h"
#include "files/moves.h"
#include "files/msgfile.h"
#include "core/dirtable.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "yxcomm.h"

namespace yx {
namespace {

// ---------------------------------------------------------------- state
// The queue of claimed responses and the response body buffer. Changed by
// the scan cycle and by the blocking call it serves, on the host's thread.
struct ResponseSlot {
  char *claimPath;  // kPathSize bytes, set while the slot is in use
  uint64_t owner;   // serial of the PendingRequest that claimed the file
  int32_t ownerId;  // and its id, by which it is found
  bool refused;          // its file did not open at the last try
  uint32_t triedAt;      // the tick of that try
  uint32_t refusedFrom;  // the tick of its first try that failed
};
// A ring in the order of the claims: the oldest is delivered first, so the
// parts of one answer reach the host in the order they were written.
ResponseSlot responseQueue[kResponseQueueSlots];
int queueHead = 0;    // the oldest claim
int queuedCount = 0;  // claims from queueHead on
// The path buffer of the next claim, had before its rename: a file is only
// claimed when it can be queued.
char *spareClaimPath = nullptr;

char *responseBodyBuffer = nullptr;  // kResponseBodyMax + 1, made on first use

// How soon a claim whose file did not open is tried again: each try may
// wait out the platform's retry of a sharing violation, and wake cycles
// can come far more often.
constexpr uint32_t kRefusedRetryMs = 20;

ResponseSlot &QueuedAt(int i) { return responseQueue[(queueHead + i) % kResponseQueueSlots]; }

// Takes the claim at position i out of the queue, the later ones keeping
// their order; returns its path, now the caller's.
char *TakeQueuedAt(int i) {
  char *path = QueuedAt(i).claimPath;
  if (i == 0) {
    // The oldest, the usual case: the head moves on.
    QueuedAt(0).claimPath = nullptr;
    queueHead = (queueHead + 1) % kResponseQueueSlots;
  } else {
    for (int j = i; j + 1 < queuedCount; ++j) QueuedAt(j) = QueuedAt(j + 1);
    QueuedAt(queuedCount - 1).claimPath = nullptr;
  }
  --queuedCount;
  return path;
}

// Drops what is still queued for an owner that has ended (its final part
// delivered, or failed): nothing is delivered after the end of a request.
// The files go; the order of the others stays.
void DropQueuedOf(uint64_t owner) {
  for (int i = 0; i < queuedCount;) {
    if (QueuedAt(i).owner != owner) {
      ++i;
      continue;
    }
    ForgetEmptyClaim(QueuedAt(i).claimPath);
    plat::RemoveOwnFile(QueuedAt(i).claimPath);
    delete[] TakeQueuedAt(i);
  }
}

}  // namespace

// True when a claim of this owner that holds its bytes waits in the queue
// (an empty one may be a reservation that never fills).
bool HasQueuedPart(uint64_t owner) {
  for (int i = 0; i < queuedCount; ++i) {
    if (QueuedAt(i).owner != owner) continue;
    bool empty = false;
    IsReservation(QueuedAt(i).claimPath, false, false, &empty);
    if (!empty) return true;
  }
  return false;
}

// The request failed: the host hears why, then the record goes (unless the
// host cancelled it from inside its callback).
void FailRequest(PendingRequest *r, bool unreachable) {
  // Copies: the callback may cancel the record.
  char target[sizeof r->targetName];
  std::memcpy(target, r->targetName, sizeof target);
  const uint64_t serial = r->serial;
  // The response path's directory part names the directory; dirPath always
  // fits this buffer with its separator.
  char where[kPathSize + 1];
  JoinPath(r->dirPath, "", where, sizeof where);

  const char *text = unreachable ? kNetworkErrorText : kTimeoutText;
  CommEvent event{};
  event.socketId = SocketId();
  event.socketName = SocketName();
  event.requestId = r->id;
  event.dirName = LookupDirName(where);
  event.peerName = target;
  event.code = -1;
  event.data = text;
  event.length = int32_t(std::strlen(text) + 1);
  event.lastPart = 1;
  RaiseEvent(CE_ERROR, event, Flag::Error);
  RemovePending(FindPendingBySerial(serial));
  DropQueuedOf(serial);
}

void EndWithLostPart(PendingRequest *r, LostPart why) {
  if (!FlagSet(Flag::Error)) {
    FailRequest(r, why == LostPart::Unreadable);
    return;
  }
  r->lostPart = why;
  DropQueuedOf(r->serial);
}

bool CanQueueResponse() {
  if (queuedCount == kResponseQueueSlots) return false;
  if (!spareClaimPath) spareClaimPath = new (std::nothrow) char[kPathSize];
  return spareClaimPath != nullptr;
}

bool QueueResponse(const PendingRequest *owner, const char *claimPath) {
  if (!CanQueueResponse()) return false;
  CopyBounded(spareClaimPath, claimPath, kPathSize);
  ResponseSlot &slot = QueuedAt(queuedCount);
  slot.claimPath = spareClaimPath;
  slot.owner = owner->serial;
  slot.ownerId = owner->id;
  slot.refused = false;
  slot.triedAt = 0;
  slot.refusedFrom = 0;
  spareClaimPath = nullptr;
  ++queuedCount;
  return true;
}

int QueuedResponses() { return queuedCount; }

bool TakeResponse() {
  if (FlagSet(Flag::Response) || FlagSet(Flag::SlbScan) || queuedCount == 0) return false;
  // A claim that is still empty waits in the queue for its writer; one that
  // can no longer be a part being written was a reservation and goes. The
  // oldest claim whose file has its bytes and opens is delivered; an empty
  // one never holds back the others (a later claim of its own request would
  // make it a reservation, so the parts of one answer keep their order).
  if (!responseBodyBuffer) {
    responseBodyBuffer = new (std::nothrow) char[kResponseBodyMax + 1];
    if (!responseBodyBuffer) return false;  // stays queued for a later cycle
  }
  int at = -1;
  bool dropped = false;
  plat::File f = plat::kNoFile;
  uint8_t headerBytes[kResponseHeaderSize];
  int32_t got = -1, n = -1;
  for (int i = 0; i < queuedCount && at < 0;) {
    ResponseSlot &s = QueuedAt(i);
    bool laterClaim = false;
    for (int j = i + 1; j < queuedCount && !laterClaim; ++j) laterClaim = QueuedAt(j).owner == s.owner;
    const PendingRequest *owner = FindPendingOf(s.ownerId, s.owner);
    bool empty = false;
    if (IsReservation(s.claimPath, laterClaim, owner == nullptr, &empty)) {
      ForgetEmptyClaim(s.claimPath);
      plat::RemoveOwnFile(s.claimPath);
      delete[] TakeQueuedAt(i);
      dropped = true;
      continue;
    }
    if (empty) {
      if (WakeRunning()) AwaitEmptyClaim(s.claimPath);
      ++i;
      continue;
    }
    // Behind an earlier part of its own request that did not open: its
    // turn comes after that one.
    bool behind = false;
    for (int k = 0; k < i && !behind; ++k) behind = QueuedAt(k).owner == s.owner;
    const uint32_t now = plat::GetTickCount();
    if (behind || (s.refused && now - s.triedAt < kRefusedRetryMs)) {
      ++i;
      continue;
    }
    f = plat::OpenRead(s.claimPath, plat::Share::DenyNone);
    if (f != plat::kNoFile) {
      got = plat::Read(f, headerBytes, sizeof headerBytes);
      n = got < 0 ? -1 : plat::Read(f, responseBodyBuffer, kResponseBodyMax);
      // A read refused in a directory that is there (a share's client with
      // a stale handle of the file just renamed onto the claim) is tried
      // again as a refused open is; only a directory gone makes it the
      // network error below.
      if (n >= 0 || owner == nullptr || plat::Access(owner->dirPath, 6) != 0) {
        at = i;
        break;
      }
      plat::Close(f);
      f = plat::kNoFile;
    }
    if (!s.refused) s.refusedFrom = now;
    s.refused = true;
    s.triedAt = now;
    // Held for a moment longer by its writer (under Wine the handle of a
    // move outlives the rename a peer already sees, and a loaded machine
    // stretches that moment): tried again at later cycles while its request
    // has time, and for a request timeout from its first try (its turn in
    // the queue may come after the deadline it was claimed with).
    const uint32_t grace = s.refusedFrom + uint32_t(GetSettings().asyncRequestTimeout);
    if (owner != nullptr && (!TickPassed(now, owner->deadline) || !TickPassed(now, grace))) {
      ++i;
      continue;
    }
    // Then it is left in the directory under its claim name, and its
    // request ends: a later part is never delivered without this one, so
    // what is queued behind it goes too, also for an owner that is gone.
    const uint64_t serial = s.owner;
    const int32_t id = s.ownerId;
    ForgetEmptyClaim(s.claimPath);
    delete[] TakeQueuedAt(i);
    DropQueuedOf(serial);
    if (PendingRequest *r = FindPendingOf(id, serial)) EndWithLostPart(r, LostPart::NeverOpened);
    return true;
  }
  if (at < 0) return dropped;
  const uint64_t owner = QueuedAt(at).owner;
  const int32_t ownerId = QueuedAt(at).ownerId;
  char *claimPath = TakeQueuedAt(at);
  ForgetEmptyClaim(claimPath);

  const ResponseHeader header = DecodeResponseHeader(headerBytes, got > 0 ? size_t(got) : 0);
  if (n >= 0) responseBodyBuffer[n] = '\0';
  plat::Close(f);
  MakeCarbonCopy(claimPath, CopyKind::Response, kResponseCopyLimit);
  plat::RemoveOwnFile(claimPath);

  if (n < 0) {
    // Unreadable (its header or its body) in a directory that is no longer
    // there: the part is lost with the file, and its request fails now with
    // the directory's error, instead of leaving the host with neither an
    // answer nor an error.
    if (PendingRequest *r = FindPendingOf(ownerId, owner)) EndWithLostPart(r, LostPart::Unreadable);
    delete[] claimPath;
    return true;
  }
  {
    CommEvent event{};
    event.socketId = SocketId();
    event.socketName = SocketName();
    event.requestId = header.requestId;
    event.dirName = LookupDirName(claimPath);
    event.peerName = header.senderName;
    event.code = int32_t(header.code);
    event.data = responseBodyBuffer;
    event.length = n;
    event.lastPart = header.finalPart;
    RaiseEvent(CE_RESPONSE, event, Flag::Response);
  }
  // By serial: a freed owner is never mistaken for a new record at its address.
  if (header.finalPart != 0) {
    RemovePending(FindPendingOf(ownerId, owner));
    DropQueuedOf(owner);
  }
  delete[] claimPath;
  return true;
}

}  // namespace yx
