// Response intake on any bytes as the response file of a pending request:
// claimed by the scan cycle, read and handed over on the next. Short
// headers, senders without a zero, bodies beyond the buffer, any final flag.
// An empty file is no part yet (a publisher's reservation, or a part its
// writer has not filled): kept under its claim and never delivered while
// empty, the request waiting; once the request has claimed another part it
// is let go unread.
#include <cstdint>
#include <string>
#include <unistd.h>

#include "async/deliver.h"
#include "async/pending.h"
#include "async/scan.h"
#include "files/msgfile.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  yxfuzz::Fixture &f = yxfuzz::Setup();
  // One request in flight at a time; its mailbox is never read here.
  static int32_t id = 0;
  if (id == 0 || !yx::FindPending(id)) {
    id = YxCommSendRequest(f.handle, nullptr, "PEER", 0, 5, "q", 2);
    if (id <= 0) __builtin_trap();
  }
  char name[yx::kNameFieldSize];
  yx::FormatResponseName(name, id);
  yxfuzz::PutFile(name, data, size);

  yxfuzz::Seen before = yxfuzz::Events();
  yx::ScanTick();  // claims
  if (access((f.comm + "/" + name).c_str(), F_OK) == 0) __builtin_trap();
  if (size == 0) {
    if (yx::QueuedResponses() != 1 || !yx::FindPending(id)) __builtin_trap();
    yx::ScanTick();  // still empty: kept, nothing delivered
    if (yx::QueuedResponses() != 1) __builtin_trap();
    if (yxfuzz::Events().responses != before.responses || yxfuzz::Events().errors != before.errors)
      __builtin_trap();
    uint8_t part[yx::kResponseHeaderSize];
    yx::EncodeResponseHeader(part, id, true, "PEER", 5);
    yxfuzz::PutFile(name, part, sizeof part);
    // Claims the part (a claim name of the same millisecond as the first is
    // taken: a later cycle claims it), then lets the reservation go and
    // delivers the part.
    for (int i = 0; i < 1000000 && yxfuzz::Events().responses == before.responses; ++i)
      yx::ScanTick();
    const yxfuzz::Seen &after = yxfuzz::Events();
    if (yx::QueuedResponses() != 0 || yx::FindPending(id)) __builtin_trap();
    if (after.responses != before.responses + 1 || after.errors != before.errors) __builtin_trap();
    yxfuzz::Sweep();
    return 0;
  }
  if (yx::QueuedResponses() != 1) __builtin_trap();
  yx::ScanTick();  // reads, copies, deletes, reports
  const yxfuzz::Seen &after = yxfuzz::Events();
  if (yx::QueuedResponses() != 0) __builtin_trap();
  if (after.responses != before.responses + 1 || after.errors != before.errors) __builtin_trap();

  yx::ResponseHeader h = yx::DecodeResponseHeader(data, size);
  if (after.lastPart != h.finalPart) __builtin_trap();
  // The final part ends the request; any other keeps it.
  if ((yx::FindPending(id) != nullptr) != (h.finalPart == 0)) __builtin_trap();
  yxfuzz::Sweep();
  return 0;
}
