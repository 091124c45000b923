// Request intake: the mailbox file of this socket is taken under a name of
// its own, read, copied, deleted, remembered for the answer and handed to
// the host.
#include <cstring>
#include <new>

#include "async/changes.h"
#include "async/incoming.h"
#include "async/socket.h"
#include "files/carbon.h"
#include "files/msgfile.h"
#include "core/dirtable.h"
#include "platform/platform.h"
#include "yxcomm.h"

namespace yx {
namespace {

IncomingRequest *incomingRequests = nullptr;  // newest first
uint64_t lastSerial = 0;
char requestBuffer[kRequestBodyMax + 1];

// Files already taken and read whose removal failed (a sharing violation,
// a read-only directory): tried again at later cycles. Under their own
// names they are never taken in again; when the list is full the oldest is
// left to the directory cleanup.
constexpr int kLeftovers = 8;
constexpr uint32_t kLeftoverRetryMs = 100;
char leftovers[kLeftovers][kPathSize];

}  // namespace

void RemoveTakenFile(const char *path) {
  if (plat::RemoveFile(path) == 0) return;
  for (char *slot : leftovers) {
    if (!slot[0]) {
      CopyBounded(slot, path, kPathSize);
      return;
    }
  }
  std::memmove(leftovers[0], leftovers[1], sizeof leftovers - sizeof leftovers[0]);
  CopyBounded(leftovers[kLeftovers - 1], path, kPathSize);
}

void RetryLeftoverRemovals() {
  // Not at every cycle: each failed removal waits out the platform's retries.
  static uint32_t lastTry = 0;
  const uint32_t now = plat::GetTickCount();
  if (now - lastTry < kLeftoverRetryMs) return;
  lastTry = now;
  for (char *slot : leftovers) {
    if (!slot[0]) continue;
    // Gone by now (removed, or by the cleanup) counts as removed.
    if (plat::RemoveFile(slot) == 0 || plat::Access(slot, 0) != 0) slot[0] = '\0';
  }
}

int LeftoverCount() {
  int n = 0;
  for (const char *slot : leftovers) n += slot[0] ? 1 : 0;
  return n;
}

IncomingRequest *IncomingHead() { return incomingRequests; }

IncomingRequest *FindIncoming(int32_t requestId) {
  for (IncomingRequest *r = incomingRequests; r; r = r->next)
    if (r->requestId == requestId) return r;
  return nullptr;
}

void RemoveIncoming(uint64_t serial) {
  IncomingRequest **link = &incomingRequests;
  while (*link && (*link)->serial != serial) link = &(*link)->next;
  if (!*link) return;
  IncomingRequest *record = *link;
  *link = record->next;
  delete record;
}

namespace {

// Mailboxes that could not be taken under a name of their own (held open
// elsewhere, a read-only directory) and were read where they are. Each is
// remembered by its stamp until it goes or is replaced, so that the same
// file is never delivered twice; its removal is tried again now and then.
struct StuckMailbox {
  char path[kPathSize];
  plat::FileStamp stamp;
  uint32_t lastTry;
};
constexpr int kStuckMailboxes = 8;
StuckMailbox stuckMailboxes[kStuckMailboxes];

StuckMailbox *FindStuck(const char *path) {
  for (StuckMailbox &m : stuckMailboxes)
    if (m.path[0] && std::strcmp(m.path, path) == 0) return &m;
  return nullptr;
}

void RememberStuck(const char *path, const plat::FileStamp &stamp) {
  StuckMailbox *slot = FindStuck(path);
  for (StuckMailbox &m : stuckMailboxes)
    if (!slot && !m.path[0]) slot = &m;
  if (!slot) slot = &stuckMailboxes[0];  // the oldest directories go first
  CopyBounded(slot->path, path, kPathSize);
  slot->stamp = stamp;
  slot->lastTry = plat::GetTickCount();
}

// True when the mailbox is a file already delivered that is still there.
bool AlreadyDelivered(const char *mailboxPath) {
  StuckMailbox *m = FindStuck(mailboxPath);
  if (!m) return false;
  plat::FileStamp now{};
  if (!plat::StampOfPath(mailboxPath, &now) || !(now == m->stamp)) {
    m->path[0] = '\0';  // gone or replaced: intake resumes
    return false;
  }
  const uint32_t tick = plat::GetTickCount();
  if (tick - m->lastTry >= kLeftoverRetryMs) {
    m->lastTry = tick;
    if (plat::RemoveFile(mailboxPath) == 0) m->path[0] = '\0';
  }
  return true;
}

}  // namespace

int32_t ReceiveRequest(const char *dirName, const char *dirPath) {
  const char *name = SocketName();
  // Without a socket name the "mailbox" would be the directory itself.
  if (!*name || !dirPath || !*dirPath) return 0;
  char mailboxPath[kPathSize];
  if (!JoinPath(dirPath, name, mailboxPath, sizeof mailboxPath)) return 0;
  if (AlreadyDelivered(mailboxPath)) return 0;

  // Taken first, under a name nobody else uses, and read from there: a
  // file whose removal then fails can never be read and delivered again,
  // and a request that replaces it in the mailbox is the next one taken.
  char takenName[kNameFieldSize];
  FormatHexName(takenName, sizeof takenName, plat::GetTickCount(), ".rq!");
  char takenPath[kPathSize];
  // Near the path limit the private name may not fit where the mailbox
  // does: the mailbox is then read where it is, as one that cannot move.
  const bool ownNameFits = JoinPath(dirPath, takenName, takenPath, sizeof takenPath);
  if (!ownNameFits) takenPath[0] = '\0';
  const int take = ownNameFits                     ? plat::TakeInNoReplace(mailboxPath, takenPath)
                   : plat::Access(mailboxPath, 0) == 0 ? -1
                                                       : 1;
  if (take == 1) return 0;  // no mailbox
  // A mailbox that cannot be moved is read where it is, and remembered.
  const bool inPlace = take != 0;
  const char *readPath = inPlace ? mailboxPath : takenPath;

  plat::File f = plat::OpenRead(readPath, plat::Share::DenyNone);
  uint8_t headerBytes[kRequestHeaderSize];
  int32_t got = f == plat::kNoFile ? -1 : plat::Read(f, headerBytes, sizeof headerBytes);
  if (got < 0) {
    // Not readable now: left (or given back) for a later cycle, unless a
    // newer request has taken the mailbox meanwhile (which replaces this
    // one, as a mailbox holds one request).
    if (f != plat::kNoFile) plat::Close(f);
    if (inPlace || plat::RenameNoReplace(takenPath, mailboxPath) == 0) {
      // Its own give-back names the mailbox: tried again by the timer, or
      // when another file is there.
      NoteGivenBack(mailboxPath);
    }
    return 0;
  }
  // A short header yields zero fields and empty, terminated names.
  const RequestHeader header = DecodeRequestHeader(headerBytes, size_t(got));
  const int32_t n = plat::Read(f, requestBuffer, kRequestBodyMax);
  if (n >= 0) requestBuffer[n] = '\0';
  plat::FileStamp stamp{};
  const bool stamped = inPlace && plat::StampOfFile(f, &stamp);
  plat::Close(f);

  MakeCarbonCopy(readPath, CopyKind::Request);
  if (!inPlace)
    RemoveTakenFile(takenPath);
  else if (plat::RemoveFile(mailboxPath) != 0 && stamped)
    RememberStuck(mailboxPath, stamp);

  // Made before the host hears of the request, so it can answer at once.
  if (IncomingRequest *record = new (std::nothrow) IncomingRequest()) {
    record->requestId = header.requestId;
    CopyBounded(record->responseName, header.responseName, sizeof record->responseName);
    record->serial = ++lastSerial;
    record->next = incomingRequests;
    incomingRequests = record;
  }
  if (n < 0) return 1;

  CommEvent event{};
  event.socketId = SocketId();
  event.socketName = SocketName();
  event.requestId = header.requestId;
  event.dirName = dirName;
  event.peerName = header.senderName;
  event.code = int32_t(header.code);
  event.data = requestBuffer;
  event.length = n;
  event.lastPart = 1;
  RaiseEvent(CE_REQUEST, event, Flag::Request);
  return 1;
}

}  // namespace yx
