// The answers serve has under way: each goes out a part at a time, every
// part once the requester has claimed the one before.
#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <string>

#include "commands/serve_answer.h"
#include "commands/serve_log.h"
#include "host/host.h"

namespace yxcli {

class Answers {
 public:
  explicit Answers(const ServeOptions &options) : o_(options) {}
  // A request taken in from `dirPath`: its answer starts at once, or once
  // no other answer is under way under its response name in that directory.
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
  bool Busy(const Queued &q) const;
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
