// What the async tests share: a host callback that records every event (a
// deep copy, since an event's pointers die with the callback), a hook that
// a test can run inside the callback, and helpers for message files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "event.h"
#include "yxcomm.h"

namespace asynctest {

struct Event : yxtest::EventCopy {
  int depth;  // how many callbacks were running around this one
  int cycle;  // CE_IDLE events seen before it (the cycle number)
};

// The one recorder of this process (the library has one callback).
struct Recorder {
  std::vector<Event> events;
  int depth = 0;
  int idles = 0;
  YXCOMM comm = nullptr;  // for YxCommIsInCallback
  // Runs inside the callback after the event was recorded.
  std::function<void(const Event &)> hook;

  std::vector<Event> OfKind(int32_t kind) const;
  size_t Count(int32_t kind) const { return OfKind(kind).size(); }
  void Clear() { events.clear(); }
};

Recorder &Rec();
void YXAPI RecordEvent(int32_t kind, const CommEvent *event);

// Message files byte for byte, for writing them by hand as another peer's
// program would.
std::vector<uint8_t> RequestFileBytes(int32_t requestId, const std::string &responseName,
                                      const std::string &senderName, uint16_t code,
                                      const std::string &body);
std::vector<uint8_t> ResponseFileBytes(int32_t requestId, uint16_t finalPart,
                                       const std::string &senderName, uint16_t code,
                                       const std::string &body);
// "%08ld.rsp"
std::string ResponseName(int32_t id);

}  // namespace asynctest
