// Requests taken in and not yet fully answered, and the answer path.
#pragma once

#include <cstdint>

namespace yx {

struct IncomingRequest {
  int32_t requestId;
  char responseName[13];
  IncomingRequest *next;
};

// Takes the mailbox file of this socket out of one directory. 1 when a
// file was taken, 0 when there was none.
int32_t ReceiveRequest(const char *dirName, const char *dirPath);

int32_t SendAnswerPart(const char *dirName, const char *peerName,
                       int32_t requestId, uint16_t kind, const void *data,
                       int32_t length, int32_t lastPart);

IncomingRequest *IncomingHead();
IncomingRequest *FindIncoming(int32_t requestId);
// Unlinks and frees; nothing when it is no longer in the list.
void RemoveIncoming(IncomingRequest *record);

}  // namespace yx
