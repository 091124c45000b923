// Request intake: the mailbox file of this socket is taken under a name of
// its own, read, copied, deleted, remembered for the answer and handed to
// the host.
#include <cerrno>
#include <cstring>
#include <new>

#include "async/changes.h"
#include "async/incoming.h"
#include "async/socket.h"
#include "files/carbon.h"
#include "files/moves.h"
#include "files/msgfile.h"
#include "core/dirtable.h"
#include "core/paths.h"
#include "platform/platform.h"
#include "yxcomm.h"

namespace yx {
namespace {

// ---------------------------------------------------------------- state
// The requests taken in and not yet answered, the buffer the last request's
// body was read into, and (below) the mailboxes that could not be moved.
// Changed by the scan cycle's intake and by the answers, on the host's
// thread. The taken files whose removal failed wait in the platform's
// remove-later retry.
IncomingRequest *incomingRequests = nullptr;  // newest first
uint64_t lastSerial = 0;
char requestBuffer[kRequestBodyMax + 1];

// Private names tried by one intake when each is taken.
constexpr int kOwnNameAttempts = 4;

}  // namespace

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
// Not a removal for the remove-later retry, which removes by name: the
// mailbox's name is the senders', and a newer request that replaced the
// one read must stay, so it is removed only while its stamp is the same.
struct StuckMailbox {
  char path[kPathSize];
  plat::FileStamp stamp;
  uint32_t lastTry;
};
// One for every directory a socket knows: a socket has one mailbox in each.
constexpr int kStuckMailboxes = 1 + kMaxDirs;
StuckMailbox stuckMailboxes[kStuckMailboxes];
// How soon a stuck mailbox's removal is tried again: the intake looks at
// it every cycle, and each failed removal waits out the platform's retries.
constexpr uint32_t kStuckRetryMs = 100;

StuckMailbox *FindStuck(const char *path) {
  for (StuckMailbox &m : stuckMailboxes)
    if (m.path[0] && std::strcmp(m.path, path) == 0) return &m;
  return nullptr;
}

// True when `path` is this socket's mailbox in one of its directories now.
bool IsOwnMailbox(const char *path) {
  bool own = false;
  ForEachCommDir([&](const char * /*name*/, const char *dirPath) {
    char mailbox[kPathSize];
    own = dirPath && *dirPath && JoinPath(dirPath, SocketName(), mailbox, sizeof mailbox) &&
          std::strcmp(mailbox, path) == 0;
    return own;
  });
  return own;
}

void RememberStuck(const char *path, const plat::FileStamp &stamp) {
  StuckMailbox *slot = FindStuck(path);
  for (StuckMailbox &m : stuckMailboxes)
    if (!slot && !m.path[0]) slot = &m;
  // Full: an entry of a directory (or socket name) no longer in use makes
  // room. The table has one entry for each directory a socket can know, so
  // one of them is always such an entry.
  for (StuckMailbox &m : stuckMailboxes)
    if (!slot && !IsOwnMailbox(m.path)) slot = &m;
  if (!slot) return;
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
  if (tick - m->lastTry >= kStuckRetryMs) {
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
  // The name is this process's own: other servers of the socket take in
  // from the same mailbox, and a name left by one that was killed stays.
  char takenPath[kPathSize];
  int take = 1;
  bool nameTaken = false;
  for (int attempt = 0; attempt < kOwnNameAttempts; ++attempt) {
    char takenName[kNameFieldSize];
    FormatHexName(takenName, sizeof takenName, NextOwnNumber(), ".rq!");
    if (!JoinPath(dirPath, takenName, takenPath, sizeof takenPath)) {
      // Near the path limit the private name may not fit where the mailbox
      // does: the mailbox is then read where it is, as one that cannot move.
      takenPath[0] = '\0';
      take = plat::Access(mailboxPath, 0) == 0 ? -1 : 1;
      break;
    }
    take = TakeInNoReplace(mailboxPath, takenPath);
    nameTaken = take == -1 && plat::LastError() == EEXIST;
    if (!nameTaken) break;
  }
  if (take == 1) return 0;  // no mailbox
  // A private name that is taken never makes a read in place: the mailbox
  // may be another server's by now. It waits for a later cycle.
  if (nameTaken) return 0;
  // A mailbox that cannot be moved is read where it is, and remembered.
  const bool inPlace = take != 0;
  const char *readPath = inPlace ? mailboxPath : takenPath;

  plat::File f = plat::OpenRead(readPath, plat::Share::DenyNone);
  uint8_t headerBytes[kRequestHeaderSize];
  int32_t got = f == plat::kNoFile ? -1 : plat::Read(f, headerBytes, sizeof headerBytes);
  const int32_t n = got < 0 ? -1 : plat::Read(f, requestBuffer, kRequestBodyMax);
  if (n < 0) {
    // Not readable now (its header or its body): left, or given back, for
    // a later cycle. A give-back that fails finds a newer request in the
    // mailbox (or cannot move the file back at all): the newer one replaces
    // this one, as a mailbox holds one request, and the file taken in goes.
    if (f != plat::kNoFile) plat::Close(f);
    if (inPlace || plat::RenameNoReplace(takenPath, mailboxPath) == 0) {
      // Its own give-back names the mailbox: tried again by the timer, or
      // when another file is there.
      NoteGivenBack(mailboxPath);
    } else {
      plat::RemoveOwnFile(takenPath);
    }
    return 0;
  }
  // A short header yields zero fields and empty, terminated names.
  const RequestHeader header = DecodeRequestHeader(headerBytes, size_t(got));
  requestBuffer[n] = '\0';
  plat::FileStamp stamp{};
  const bool stamped = inPlace && plat::StampOfFile(f, &stamp);
  plat::Close(f);

  MakeCarbonCopy(readPath, CopyKind::Request, kRequestCopyLimit);
  if (!inPlace) {
    plat::RemoveOwnFile(takenPath);
  } else if (!stamped) {
    plat::RemoveFile(mailboxPath);
  } else {
    // A newer request that replaced the one read meanwhile is left for the
    // next intake.
    plat::FileStamp there{};
    if (plat::StampOfPath(mailboxPath, &there) && there == stamp &&
        plat::RemoveFile(mailboxPath) != 0)
      RememberStuck(mailboxPath, stamp);
  }

  // Made before the host hears of the request, so it can answer at once.
  if (IncomingRequest *record = new (std::nothrow) IncomingRequest()) {
    record->requestId = header.requestId;
    CopyBounded(record->responseName, header.responseName, sizeof record->responseName);
    record->serial = ++lastSerial;
    record->next = incomingRequests;
    incomingRequests = record;
  }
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
