#include "host/mailbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "host/host.h"
#include "rules/dump.h"
#include "rules/text.h"
#include "system/fileio.h"
#include "yxcomm_host.h"

namespace yxcli {

MailboxTurn::MailboxTurn(std::string dirPath, std::string target)
    : dirPath_(std::move(dirPath)),
      target_(std::move(target)),
      lockPath_(dirPath_ + "/.yxlock-" + target_) {}

MailboxTurn::~MailboxTurn() { Release(); }

bool MailboxTurn::TryLock() {
  if (fd_ >= 0) return true;
  int fd = open(lockPath_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  // Where no lock file can be made or locked (a file system without locks),
  // the turn is the wait for the mailbox alone.
  if (fd < 0) return errno != EEXIST && errno != EINTR;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    close(fd);
    if (e == EWOULDBLOCK || e == EINTR) return false;
    unlink(lockPath_.c_str());
    return true;
  }
  // The holder before removes the file when its turn ends: a lock on the
  // file it removed is no turn, and the next look takes the new one.
  struct stat held, named;
  if (fstat(fd, &held) != 0 || stat(lockPath_.c_str(), &named) != 0 ||
      held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
    close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void MailboxTurn::Release() {
  if (fd_ < 0) return;
  // Removed while still held, so that no one locks it between; a share that
  // refuses to remove an open file (smbnetfs) gets it removed once closed.
  const bool removed = unlink(lockPath_.c_str()) == 0;
  close(fd_);
  fd_ = -1;
  if (!removed) unlink(lockPath_.c_str());
}

bool MailboxTurn::MailboxFree() {
  std::string mailbox = dirPath_ + "/" + target_;
  struct stat st;
  if (lstat(mailbox.c_str(), &st) != 0) return errno == ENOENT;
  // Not a request at all: the send itself then fails and says why.
  if (!S_ISREG(st.st_mode)) return true;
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
    if (TryLock() && MailboxFree()) return Result::Free;
    if (std::chrono::steady_clock::now() >= end) {
      if (holder_.empty()) holder_ = "the turn of another yxcomm sender";
      return Result::Busy;
    }
    if (!told && onWait) {
      told = true;
      onWait("the mailbox " + Quoted(dirPath_ + "/" + target_) + " holds " +
             (fd_ >= 0 ? holder_ : "the turn of another yxcomm sender") + "; waiting up to " +
             std::to_string(waitMs) + " ms for it to be taken");
    }
    YxHostRunFor(2);
  }
}

}  // namespace yxcli
