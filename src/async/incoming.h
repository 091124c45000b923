// Requests taken in and not yet fully answered, and the answer path.
#pragma once

#include <cstdint>

#include "files/msgfile.h"

namespace yx {

struct IncomingRequest {
  int32_t requestId;
  char responseName[13];
  IncomingRequest *next;
  uint64_t serial;  // unique per process: tells a freed record from a new one
};

// The request body of the last intake, terminated; a CE_REQUEST points here.
constexpr int32_t kRequestBodyMax = 4096;
// What a carbon copy of a request holds at most: what the intake reads, its
// header and the body. An SLB file, which the library never reads, is
// copied as far.
constexpr uint32_t kRequestCopyLimit = uint32_t(kRequestHeaderSize) + uint32_t(kRequestBodyMax);
constexpr uint32_t kSlbCopyLimit = kRequestCopyLimit;

// Takes the mailbox file of this socket out of one directory. 1 when a
// file was taken, 0 when there was none.
int32_t ReceiveRequest(const char *dirName, const char *dirPath);

int32_t SendAnswerPart(const char *dirName, const char *peerName,
                       int32_t requestId, uint16_t kind, const void *data,
                       int32_t length, int32_t lastPart);

IncomingRequest *IncomingHead();
// First record (the newest) with that id, or null.
IncomingRequest *FindIncoming(int32_t requestId);
// Unlinks and frees the record with this serial; nothing when it is no
// longer in the list.
void RemoveIncoming(uint64_t serial);

}  // namespace yx
