// Request intake on any bytes as this socket's mailbox file, then an answer
// to what was taken in: short headers, names without a zero, response names
// that are paths, bodies beyond the buffer. An answer may be written only
// inside the communication directory, and only under a plain name that is
// not the socket's own.
#include <cstdint>
#include <cstring>
#include <strings.h>
#include <string>
#include <unistd.h>

#include "async/incoming.h"
#include "files/msgfile.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  yxfuzz::Fixture &f = yxfuzz::Setup();
  yxfuzz::Seen before = yxfuzz::Events();
  yxfuzz::PutFile("FUZZ", data, size);
  if (yx::ReceiveRequest(nullptr, f.comm.c_str()) != 1) __builtin_trap();
  const yxfuzz::Seen &after = yxfuzz::Events();
  if (after.requests != before.requests + 1) __builtin_trap();

  yx::RequestHeader h = yx::DecodeRequestHeader(data, size);
  if (after.lastRequestId != h.requestId) __builtin_trap();
  yx::IncomingRequest *record = yx::FindIncoming(h.requestId);
  if (!record || strnlen(record->responseName, sizeof record->responseName) >= sizeof record->responseName)
    __builtin_trap();
  // Never the socket's own mailbox ("FUZZ"), in any case.
  const bool plain = yx::plat::IsPlainFileName(record->responseName) &&
                     strcasecmp(record->responseName, "FUZZ") != 0;
  const std::string name = record->responseName;

  int32_t sent = YxCommSendAnswer(f.handle, nullptr, "PEER", h.requestId, 1, "answer", 7);
  if (sent != (plain ? 1 : 0)) __builtin_trap();
  if (plain && access((f.comm + "/" + name).c_str(), F_OK) != 0) __builtin_trap();
  // A refused answer leaves its record; it must not pile up across inputs.
  if (!plain) yx::RemoveIncoming(record->serial);
  yxfuzz::Sweep();
  return 0;
}
