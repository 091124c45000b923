// What the reliability tests share: an event recorder, tmpfs mounts made
// and taken away by the test (root only), hand-written message files, and
// the peer program's output.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "forked.h"
#include "tmpfs.h"
#include "yxcomm.h"

namespace reltest {

struct Event {
  int32_t kind;
  int32_t requestId;
  std::string data;  // `length` bytes
  int32_t length;
  uint32_t lastPart;
};
std::vector<Event> &Events();
void YXAPI Record(int32_t kind, const CommEvent *event);
size_t Count(int32_t kind);
// The events of `kind`, in order.
std::vector<Event> OfKind(int32_t kind);

// Creates the communicator on `dir` with socket `socket` and the recorder.
YXCOMM Open(const std::string &dir, const char *socket, int32_t asyncTimeoutMs);

using yxtest::FillToBrim;
using yxtest::Tmpfs;

std::vector<uint8_t> RequestBytes(int32_t id, const std::string &responseName,
                                  const std::string &sender, uint16_t code,
                                  const std::string &body);
std::vector<uint8_t> ResponseBytes(int32_t id, bool finalPart, const std::string &sender,
                                   uint16_t code, const std::string &body);

using yxtest::RunForked;

// The peer program and its output, line by line.
std::string PeerProgram();
std::vector<std::string> Lines(const std::string &path);
// Lines starting with `prefix`.
std::vector<std::string> LinesWith(const std::string &path, const std::string &prefix);

}  // namespace reltest
