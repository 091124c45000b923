// An event copied out of the host callback, for tests to look at after the
// callback returned: the library's pointers are valid only during the call.
#pragma once

#include <cstdint>
#include <string>

#include "yxcomm.h"

namespace yxtest {

struct EventCopy {
  int32_t kind;
  uint32_t socketId;
  std::string socketName;  // "<null>" when the library passed none
  int32_t requestId;
  bool dirNameNull;  // the event is for the main directory
  std::string dirName;
  std::string peerName;  // "<null>" when the library passed none
  int32_t code;
  std::string data;  // `length` bytes
  int32_t length;
  bool zeroAfterData;  // the terminating zero is where the kind puts it
  uint32_t lastPart;
  int32_t inCallback;  // YxCommIsInCallback inside the callback; -1 without `comm`
};

// Copies `event` as delivered with `kind`. `comm` may be null when the test
// has no communicator to ask whether it is inside the callback.
EventCopy CopyEvent(int32_t kind, const CommEvent &event, YXCOMM comm);

}  // namespace yxtest
