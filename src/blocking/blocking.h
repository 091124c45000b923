// The request that waits for its whole answer inside the call.
#pragma once

#include <cstdint>

namespace yx {

int32_t SendRequestBlocking(void *parentWindow, const char *dirName,
                            const char *peerName, int32_t mode, uint16_t kind,
                            const void *data, int32_t length,
                            void *responseBuffer, int32_t responseSize,
                            int32_t *responseLength);

}  // namespace yx
