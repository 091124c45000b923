#include "host/mailbox.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "host/host.h"
#include "rules/dump.h"
#include "rules/text.h"
#include "system/system.h"

namespace yxcli {

MailboxTurn::MailboxTurn(std::string dirPath, std::string target)
    : dirPath_(std::move(dirPath)),
      target_(std::move(target)),
      lockPath_(dirPath_ + "/.yxlock-" + target_) {}

MailboxTurn::~MailboxTurn() { Release(); }

bool MailboxTurn::TryLock() {
  if (fd_ >= 0) return true;
  refused_ = false;
  switch (TryLockFile(lockPath_, &fd_)) {
    case LockTake::Held: return true;
    case LockTake::Busy: return false;
    case LockTake::Refused: refused_ = true; return false;
    // Where no lock file can be made or locked (a file system without
    // locks), the turn is the wait for the mailbox alone.
    case LockTake::NoLocks: break;
  }
  return true;
}

void MailboxTurn::Release() {
  if (fd_ < 0) return;
  UnlockFile(lockPath_, fd_);
  fd_ = -1;
}

std::string MailboxTurn::TurnWords() const {
  if (!refused_) return "the turn of another yxcomm sender";
  return "the turn of another yxcomm sender (its lock file " + Quoted(lockPath_) +
         " cannot be opened by this user: " + std::strerror(EACCES) + ")";
}

bool MailboxTurn::MailboxFree() {
  std::string mailbox = dirPath_ + "/" + target_;
  FileFacts facts;
  if (!LookAt(mailbox, &facts)) return errno == ENOENT;
  // Not a request at all: the send itself then fails and says why.
  if (!facts.regular) return true;
  uint8_t h[kRequestHeaderSize];
  size_t got = 0;
  ReadHead(mailbox, h, sizeof h, &got);
  if (got == sizeof h) {
    DecodedMessage m = DecodeMessage(h, sizeof h, MessageKind::Request);
    holder_ = "request " + std::to_string(m.requestId) + " from " + Quoted(m.senderName);
  } else {
    holder_ = "a request still being written";
  }
  return false;
}

MailboxTurn::Result MailboxTurn::Wait(uint32_t waitMs,
                                      const std::function<void(const std::string &)> &onWait) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  bool told = false;
  for (;;) {
    if (StopRequested()) return Result::Stopped;
    const bool turn = TryLock();
    if (turn && MailboxFree()) return Result::Free;
    if (std::chrono::steady_clock::now() >= end) {
      if (!turn) holder_ = TurnWords();
      return Result::Busy;
    }
    if (!told && onWait) {
      told = true;
      onWait("the mailbox " + Quoted(dirPath_ + "/" + target_) + " holds " +
             (turn ? holder_ : TurnWords()) + "; waiting up to " +
             std::to_string(waitMs) + " ms for it to be taken");
    }
    RunLoopFor(2);
  }
}

}  // namespace yxcli
