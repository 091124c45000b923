// One answer of serve: the parts it has ready and the content it makes
// the rest from.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "host/host.h"

namespace yxcli {

struct ReadyPart {
  uint32_t code;
  std::vector<uint8_t> bytes;
  bool last;
};

// An answer under way: its parts go out one at a time, each once the
// previous one has left the directory.
struct Answer {
  Event req;
  std::string dirPath;
  std::string responseName;
  uint32_t code = 0;  // what the log calls the answer's code
  std::deque<ReadyPart> ready;
  // The rest of the content, produced on demand.
  std::vector<uint8_t> echo;
  size_t echoOffset = 0;
  // A fetch's file is opened again for every part, so that an answer whose
  // parts are not claimed holds no descriptor: which file it is, and how
  // far it has been read.
  std::string remote;
  uint64_t device = 0, inode = 0, offset = 0;
  bool more = false;             // the file may hold more than `current`
  std::vector<uint8_t> current;  // the next fetch part, read ahead
  size_t parts = 0, bytes = 0;
  std::string what;
  // Why the request is not answered at all (a response name serve will not
  // write); empty for one that is.
  std::string refusal;
  bool fetch = false;
  bool finished = false;
  std::chrono::steady_clock::time_point deadline;
  Answer() = default;
  Answer(const Answer &) = delete;
  Answer &operator=(const Answer &) = delete;
};

// A one-part answer in words: the status and why, for the requester and
// (with the peer's remote name quoted) for the log.
void AddText(Answer &a, uint16_t status, const std::string &why);
// Fills `buf` from `offset` up to one part's worth of the file; the size
// then, or -1 on a read error.
std::ptrdiff_t ReadPart(int fd, std::vector<uint8_t> &buf, size_t offset);
// Drops the library's record of a request without writing anything.
void DropRecord(const Event &e);
// The directory name the library takes for the directory of `e`.
const char *DirArg(const Event &e);

}  // namespace yxcli
