// The request that waits for its whole answer inside the call.
#pragma once

#include <cstdint>

#include "files/msgfile.h"

namespace yx {

// The data of the CE_ERROR of a blocking request whose wait could not be
// started (no window could be made); the event's length counts the zero.
// One the user gave up carries kTimeoutText.
inline constexpr char kNoWaitText[] = "COMMERR:No wait window";

int32_t SendRequestBlocking(void *parentWindow, const char *dirName,
                            const char *peerName, int32_t mode, uint16_t kind,
                            const void *data, int32_t length,
                            void *responseBuffer, int32_t responseSize,
                            int32_t *responseLength);

// A part of another request that the last blocking call found under its
// response name and dropped, so that its own answer could be claimed.
struct ForeignPart {
  int32_t requestId;
  char senderName[kNameFieldSize + 1];
};
// True, with the last such part of the last blocking call, when it dropped
// one.
bool LastForeignPart(ForeignPart *out);

}  // namespace yx
