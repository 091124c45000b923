// Request intake: the mailbox file of this socket is read, copied, deleted,
// remembered for the answer and handed to the host.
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

int32_t ReceiveRequest(const char *dirName, const char *dirPath) {
  const char *name = SocketName();
  // Without a socket name the "mailbox" would be the directory itself.
  if (!*name || !dirPath || !*dirPath) return 0;
  char mailboxPath[kPathSize];
  if (!JoinPath(dirPath, name, mailboxPath, sizeof mailboxPath)) return 0;

  plat::File f = plat::OpenRead(mailboxPath, plat::Share::DenyNone);
  if (f == plat::kNoFile) return 0;
  uint8_t headerBytes[kRequestHeaderSize];
  int32_t got = plat::Read(f, headerBytes, sizeof headerBytes);
  if (got < 0) {
    // Opens but cannot be read at all (a directory of that name): treated
    // as no mailbox, so it cannot leave a record behind at every cycle.
    plat::Close(f);
    return 0;
  }
  // A short header yields zero fields and empty, terminated names.
  const RequestHeader header = DecodeRequestHeader(headerBytes, size_t(got));
  const int32_t n = plat::Read(f, requestBuffer, kRequestBodyMax);
  if (n >= 0) requestBuffer[n] = '\0';
  plat::Close(f);

  MakeCarbonCopy(mailboxPath, CopyKind::Request);
  plat::RemoveFile(mailboxPath);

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
