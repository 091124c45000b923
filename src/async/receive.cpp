// Request intake: the mailbox file of this socket is taken under a name of
// its own, read, copied, deleted, remembered for the answer and handed to
// the host.
#include <cstring>
#include <new>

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

void RemoveOrKeep(const char *path) {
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

}  // namespace

void RemoveTakenFile(const char *path) { RemoveOrKeep(path); }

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

int32_t ReceiveRequest(const char *dirName, const char *dirPath) {
  const char *name = SocketName();
  // Without a socket name the "mailbox" would be the directory itself.
  if (!*name || !dirPath || !*dirPath) return 0;
  char mailboxPath[kPathSize];
  if (!JoinPath(dirPath, name, mailboxPath, sizeof mailboxPath)) return 0;

  // Taken first, under a name nobody else uses, and read from there: a
  // file whose removal then fails can never be read and delivered again,
  // and a request that replaces it in the mailbox is the next one taken.
  // A mailbox that cannot be moved (held open elsewhere, a read-only
  // directory) stays where it is, undelivered, for a later cycle.
  char takenName[kNameFieldSize];
  FormatHexName(takenName, sizeof takenName, plat::GetTickCount(), ".rq!");
  char takenPath[kPathSize];
  if (!JoinPath(dirPath, takenName, takenPath, sizeof takenPath)) return 0;
  if (plat::TakeInNoReplace(mailboxPath, takenPath) != 0) return 0;

  plat::File f = plat::OpenRead(takenPath, plat::Share::DenyNone);
  uint8_t headerBytes[kRequestHeaderSize];
  int32_t got = f == plat::kNoFile ? -1 : plat::Read(f, headerBytes, sizeof headerBytes);
  if (got < 0) {
    // Taken but not readable now: given back for a later cycle, unless a
    // newer request has taken the mailbox meanwhile (which replaces this
    // one, as a mailbox holds one request).
    if (f != plat::kNoFile) plat::Close(f);
    plat::RenameNoReplace(takenPath, mailboxPath);
    return 0;
  }
  // A short header yields zero fields and empty, terminated names.
  const RequestHeader header = DecodeRequestHeader(headerBytes, size_t(got));
  const int32_t n = plat::Read(f, requestBuffer, kRequestBodyMax);
  if (n >= 0) requestBuffer[n] = '\0';
  plat::Close(f);

  MakeCarbonCopy(takenPath, CopyKind::Request);
  RemoveOrKeep(takenPath);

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
