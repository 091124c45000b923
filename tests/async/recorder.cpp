/*
 * Records the library's events in one process-wide list and builds request and response files byte
 * by byte. RecordEvent appends each event and then runs the hook, which may run the loop and so
 * re-enter it.
 */
#include "recorder.h"

#include <cstdio>
#include <cstring>

namespace asynctest {

Recorder &Rec() {
  static Recorder recorder;
  return recorder;
}

std::vector<Event> Recorder::OfKind(int32_t kind) const {
  std::vector<Event> out;
  for (const Event &e : events)
    if (e.kind == kind) out.push_back(e);
  return out;
}

void YXAPI RecordEvent(int32_t kind, const CommEvent *ev) {
  Recorder &r = Rec();
  // Counted before the copy, so the first CE_IDLE event itself carries cycle 1.
  if (kind == CE_IDLE) ++r.idles;
  // A local copy, since events recorded during the hook may reallocate the vector.
  const Event e{yxtest::CopyEvent(kind, *ev, r.comm), r.depth, r.idles};
  r.events.push_back(e);
  if (r.hook) {
    // Events arriving while the hook runs the loop thus carry depth 1.
    ++r.depth;
    auto hook = r.hook;  // the hook may replace itself
    hook(e);
    --r.depth;
  }
}

std::vector<uint8_t> RequestFileBytes(int32_t requestId, const std::string &responseName,
                                      const std::string &senderName, uint16_t code,
                                      const std::string &body) {
  std::vector<uint8_t> b(38, 0);
  uint32_t id = uint32_t(requestId);
  for (int i = 0; i < 4; ++i) b[size_t(i)] = uint8_t(id >> (8 * i));
  // A name of 16 or more characters fills the field without a closing zero.
  std::memcpy(&b[4], responseName.data(), responseName.size() < 16 ? responseName.size() : 16);
  std::memcpy(&b[20], senderName.data(), senderName.size() < 16 ? senderName.size() : 16);
  b[36] = uint8_t(code);
  b[37] = uint8_t(code >> 8);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

std::vector<uint8_t> ResponseFileBytes(int32_t requestId, uint16_t finalPart,
                                       const std::string &senderName, uint16_t code,
                                       const std::string &body) {
  std::vector<uint8_t> b(24, 0);
  uint32_t id = uint32_t(requestId);
  for (int i = 0; i < 4; ++i) b[size_t(i)] = uint8_t(id >> (8 * i));
  // The mark takes bytes 4 and 5, low byte first, which moves the sender to 6.
  b[4] = uint8_t(finalPart);
  b[5] = uint8_t(finalPart >> 8);
  std::memcpy(&b[6], senderName.data(), senderName.size() < 16 ? senderName.size() : 16);
  b[22] = uint8_t(code);
  b[23] = uint8_t(code >> 8);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

std::string ResponseName(int32_t id) {
  char name[32];
  std::snprintf(name, sizeof name, "%08ld.rsp", long(id));
  return name;
}

}  // namespace asynctest
