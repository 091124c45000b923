// Waiting for a socket's mailbox to be free before a request goes into it.
//
// A mailbox holds one request, and the library writes a request over
// whatever lies there. So a sender waits until the one before has been
// taken, and yxcomm's senders to one mailbox take turns by a lock file
// beside it, so that two of them that find it free never write it at once.
// Every user of the directory takes the same lock file: it is readable by
// all, and a turn is never passed by because one cannot be had.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace yxcli {

class MailboxTurn {
 public:
  enum class Result { Free, Busy, Stopped };
  MailboxTurn(std::string dirPath, std::string target);
  ~MailboxTurn();
  MailboxTurn(const MailboxTurn &) = delete;
  MailboxTurn &operator=(const MailboxTurn &) = delete;

  // Runs the host loop until this process has the turn and the mailbox is
  // free (Free), `waitMs` passed with another sender's request still there
  // (Busy: holder() says whose), or a stop signal came. `onWait`, if set,
  // runs once when the wait begins, with words for what it waits for.
  Result Wait(uint32_t waitMs, const std::function<void(const std::string &)> &onWait);
  // Ends the turn: the next sender may write.
  void Release();
  // Words for the request in the mailbox at the last look.
  const std::string &holder() const { return holder_; }

 private:
  bool TryLock();
  bool MailboxFree();
  // Words for a turn this process could not take.
  std::string TurnWords() const;

  std::string dirPath_, target_, lockPath_;
  int fd_ = -1;
  bool refused_ = false;  // the last look found a lock file this user may not open
  std::string holder_;
};

}  // namespace yxcli
