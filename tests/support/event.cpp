/*
 * Copies an event lent for one callback into strings and numbers the test owns, so they can be
 * checked after the callback returns.
 */
#include "event.h"

namespace yxtest {

EventCopy CopyEvent(int32_t kind, const CommEvent &ev, YXCOMM comm) {
  EventCopy e{};
  e.kind = kind;
  e.socketId = ev.socketId;
  e.socketName = ev.socketName ? ev.socketName : "<null>";
  e.requestId = ev.requestId;
  // A null dirName is copied as an empty string, so this flag alone tells the two apart.
  e.dirNameNull = ev.dirName == nullptr;
  e.dirName = ev.dirName ? ev.dirName : "";
  e.peerName = ev.peerName ? ev.peerName : "<null>";
  e.code = ev.code;
  e.length = ev.length;
  // With null data or a negative length, data stays empty and zeroAfterData false.
  if (ev.data && ev.length >= 0) {
    const char *d = static_cast<const char *>(ev.data);
    e.data.assign(d, size_t(ev.length));
    // An error text counts its own zero; the other kinds have one behind.
    e.zeroAfterData = kind == CE_ERROR ? ev.length > 0 && d[ev.length - 1] == '\0'
                                       : d[ev.length] == '\0';
  }
  e.lastPart = ev.lastPart;
  e.inCallback = comm ? YxCommIsInCallback(comm) : -1;
  return e;
}

}  // namespace yxtest
