// The answers serve has under way: each goes out a part at a time, every
// part once the requester has claimed the one before.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <vector>

#include "commands/serve.h"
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
  int fd = -1;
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
  ~Answer();
};

// A one-part answer in words: the status and why, for the requester and
// (with the peer's remote name quoted) for the log.
void AddText(Answer &a, uint16_t status, const std::string &why);
// Fills `buf` from `offset` up to one part's worth of the file; the size
// then, or -1 on a read error.
ssize_t ReadPart(int fd, std::vector<uint8_t> &buf, size_t offset);
// Drops the library's record of a request without writing anything.
void DropRecord(const Event &e);

class Answers {
 public:
  explicit Answers(const ServeOptions &options) : o_(options) {}
  // A request taken in from `dirPath`, to be answered once no other answer
  // is under way under its response name in that directory.
  void Queue(const Event &e, const std::string &responseName, const std::string &dirPath);
  // Starts what waits, then gives every answer its turn.
  void Turn();
  bool Idle() const { return active_.empty() && waiting_.empty(); }
  // Gives up every answer under way and drops the records of those that
  // wait; returns how many there were.
  size_t StopAll();
  size_t answered() const { return answered_; }
  size_t givenUp() const { return givenUp_; }
  size_t failed() const { return failed_; }

 private:
  struct Queued {
    Event e;
    std::string responseName;
    std::string dirPath;
  };
  void Begin(const Queued &q);
  void Produce(Answer &a);
  bool Step(Answer &a);
  void GiveUp(Answer &a, std::string why);
  void Fail(Answer &a, const std::string &why);
  void Report(const Answer &a, bool ok, const std::string &why);
  bool RemoveOwnPart(const Answer &a);
  std::string Failure(const Answer &a);

  const ServeOptions &o_;
  std::list<Answer> active_;
  std::deque<Queued> waiting_;
  size_t answered_ = 0, givenUp_ = 0, failed_ = 0;
};

}  // namespace yxcli
