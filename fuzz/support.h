// One communication directory and one socket per fuzzing process, and the
// checks every event must pass, for the harnesses that drive the intake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "yxcomm.h"

namespace yxfuzz {

// Made on first use: <tmp>/outer/comm as the main directory, socket "FUZZ"
// with a callback that checks each event and counts it.
struct Fixture {
  std::string outer;  // holds nothing but the communication directory
  std::string comm;
  YXCOMM handle = nullptr;
};
Fixture &Setup();

// Writes `bytes` as the file `name` in the communication directory.
void PutFile(const std::string &name, const uint8_t *bytes, size_t size);
// Removes every file in the communication directory; traps when anything
// but it appeared in the outer directory.
void Sweep();

struct Seen {
  int requests = 0;
  int responses = 0;
  int errors = 0;
  int32_t lastRequestId = 0;
  uint32_t lastPart = 0;
};
Seen &Events();

}  // namespace yxfuzz
