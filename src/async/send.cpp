// Sending requests: the request id counter, the link flag that sends and
// answers share, the message pumping of their waits, and cancellation.
#include <cstdio>
#include <cstring>
#include <new>

#include "async/changes.h"
#include "async/pending.h"
#include "async/socket.h"
#include "files/msgfile.h"
#include "core/dirtable.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "yxcomm.h"

namespace yx {
namespace {

// ---------------------------------------------------------------- state
// The request ids and the link flag. nextRequestId moves at each send (and
// with FirstRequestId before the first one), from 1 to kMaxRequestId and
// then from 1 again, past the ids still pending; linkUp drops when a send
// or an answer finds its directory unreachable. All on the host's thread.
int32_t nextRequestId = 1;
// Until the first send the configured FirstRequestId may still move the
// counter; afterwards it never goes back, so no id repeats in a process.
bool sentAny = false;
bool linkUp = true;

constexpr uint16_t WC_FILE_FETCH = 1;
constexpr uint16_t WC_FILE_SEND = 2;
constexpr size_t kLocalFileNameSize = sizeof(PendingRequest::localFileName);
constexpr uint32_t kPumpPassLimitMs = 50;
// A wait on a watched directory sleeps until a change, or this long: the
// polling that stays for a change that was never told.
constexpr uint32_t kWatchedRetryMs = 20;
// Places of the line of held requests at one mailbox, numbered on from the
// last one and from 1 again after the highest; the line's order is the
// numbers' order from where it starts, for lines shorter than half of them.
constexpr int kLinePlaces = 999;

// True when place a comes after place b in the line.
bool PlaceAfter(int a, int b) {
  const int d = (a - b + kLinePlaces) % kLinePlaces;
  return d > 0 && d < kLinePlaces / 2;
}

int PlaceNext(int place) { return place >= kLinePlaces ? 1 : place + 1; }

// The path of a place in the line: the mailbox itself for 0.
bool PlacePath(const HeldRequest &h, int place, char *out, size_t size) {
  if (place == 0) {
    if (std::strlen(h.mailbox) >= size) return false;
    CopyBounded(out, h.mailbox, size);
    return true;
  }
  const int n = std::snprintf(out, size, "%s.w%d", h.mailbox, place);
  return n > 0 && size_t(n) < size;
}

// Moves the held file to a place, never over another file. True when moved.
bool MoveToPlace(HeldRequest &h, int place) {
  char path[kPathSize];
  if (!PlacePath(h, place, path, sizeof path)) return false;
  if (PublishHeld(h.file, path) != MessageWriter::Outcome::Published) return false;
  CopyBounded(h.file, path, sizeof h.file);
  h.place = place;
  h.aheadKnown = false;
  return true;
}

bool PlaceHeld(const HeldRequest &h, int place) {
  char path[kPathSize];
  return PlacePath(h, place, path, sizeof path) &&
         plat::KindOfPath(path, nullptr) != plat::PathKind::None;
}

// The place number of a name of the line ("TARGET.wN"), or 0.
int PlaceOfName(const HeldRequest &h, const char *name) {
  const size_t t = std::strlen(h.target);
  char head[sizeof h.target];
  if (t >= sizeof head || std::strlen(name) <= t + 2) return 0;
  std::memcpy(head, name, t);
  head[t] = '\0';
  if (!EqualNoCase(head, h.target)) return 0;
  const char *digits = name + t;
  if ((digits[0] != '.') || (digits[1] != 'w' && digits[1] != 'W') || digits[2] == '0') return 0;
  int place = 0;
  for (const char *c = digits + 2; *c; ++c) {
    if (*c < '0' || *c > '9') return 0;
    place = place * 10 + (*c - '0');
    if (place > kLinePlaces) return 0;
  }
  return place;
}

// The line as a listing finds it: its last place, and the last place ahead
// of `own` (0 for none, and for own <= 0). False when nobody waits.
bool ListLine(const HeldRequest &h, int own, int *last, int *ahead) {
  *last = 0;
  *ahead = 0;
  char pattern[kPathSize];
  const int n = std::snprintf(pattern, sizeof pattern, "%s.w*", h.mailbox);
  if (n <= 0 || size_t(n) >= sizeof pattern) return false;
  plat::FindEntry entry{};
  plat::Find find = plat::FindFirst(pattern, &entry);
  if (find == nullptr) return false;
  do {
    const int place = entry.isDirectory ? 0 : PlaceOfName(h, entry.name);
    if (place == 0 || place == own) continue;
    if (*last == 0 || PlaceAfter(place, *last)) *last = place;
    if (own > 0 && PlaceAfter(own, place) && (*ahead == 0 || PlaceAfter(place, *ahead)))
      *ahead = place;
  } while (plat::FindNext(find, &entry));
  plat::FindClose(find);
  return *last != 0;
}

// True when the file in the place before has stayed the same file, while
// the mailbox lay free, in the looks of the scan timer's cycles, for
// kStuckMs: a waiter that lives would have moved in at the first of them.
// A look that finds another file, none, or the mailbox taken, starts the
// count anew.
bool AheadStuck(HeldRequest &h) {
  constexpr uint32_t kStuckMs = 2000;
  char path[kPathSize];
  plat::FileStamp now{};
  if (!PlacePath(h, h.before, path, sizeof path) || !plat::StampOfPath(path, &now) ||
      PlaceHeld(h, 0)) {
    h.aheadKnown = false;
    return false;
  }
  const uint32_t tick = plat::GetTickCount();
  if (!h.aheadKnown || !(now == h.ahead)) {
    h.ahead = now;
    h.aheadSince = tick;
    h.aheadKnown = true;
    return false;
  }
  return tick - h.aheadSince >= kStuckMs;
}

// Takes the first free place after the last one of the line, and notes the
// waiter ahead of it. False when none was had (the line is full).
bool JoinLine(HeldRequest &h) {
  int last = 0, ahead = 0;
  ListLine(h, 0, &last, &ahead);
  int place = last == 0 ? 1 : PlaceNext(last);
  for (int tries = 0; tries < kLinePlaces; ++tries, place = PlaceNext(place)) {
    if (MoveToPlace(h, place)) {
      // A place taken on the way was a newcomer's just ahead.
      h.before = tries == 0 ? last : (place == 1 ? kLinePlaces : place - 1);
      return true;
    }
  }
  return false;
}

// Whether the waiter ahead is still there; when it left, the one ahead of
// it is looked for. True when this one is the first of the line now.
bool FirstInLine(HeldRequest &h, bool jump) {
  if (h.before != 0 && PlaceHeld(h, h.before)) {
    // The first of the line that never moves in is passed: never a waiter
    // ahead that still waits behind another.
    if (!jump || !AheadStuck(h)) return false;
    int last = 0, ahead = 0;
    ListLine(h, h.before, &last, &ahead);
    if (ahead != 0 || PlaceAfter(h.before, h.place)) return false;
    h.before = 0;
    return true;
  }
  if (h.before != 0) {
    int last = 0;
    ListLine(h, h.place, &last, &h.before);
    h.aheadKnown = false;
  }
  return h.before == 0;
}

}  // namespace

bool LinkUp() { return linkUp; }

void pumpHostMessages() {
  const uint32_t start = plat::GetTickCount();
  while (plat::PumpOne() == plat::Pump::Dispatched) {
    // A timer whose procedure outlasts its period is due again at once and
    // would keep the queue from ever running dry: the pass ends after a
    // while, so that the wait it serves goes on.
    if (plat::GetTickCount() - start >= kPumpPassLimitMs) break;
  }
}

FileWait FileWaitTurn(const char *dirPath, uint32_t start) {
  if (plat::GetTickCount() - start >= FILE_WAIT_LIMIT_MS) return FileWait::TimedOut;
  if (WakeRunning() && plat::IsWatched(dirPath)) {
    // Noted before the pump: a change that the pump's wake takes still ends
    // the sleep below, and the file it waits on may have gone with it.
    const uint32_t seen = plat::ChangeSerial();
    pumpHostMessages();
    if (plat::ChangeSerial() == seen) plat::WaitForMessage(kWatchedRetryMs);
  } else {
    pumpHostMessages();
    // Sleep until the next message rather than spin.
    plat::WaitForMessage(1);
  }
  if (plat::Access(dirPath, 6) != 0) {
    linkUp = false;
    return FileWait::Unreachable;
  }
  return FileWait::Again;
}

int32_t SendRequest(const char *dirName, const char *peerName, int32_t mode,
                    uint16_t kind, const void *data, int32_t length) {
  if (!linkUp) return 0;
  const char *found = LookupDirPath(dirName);
  // No directory (an unknown name, or no CommDir at all): a path built from
  // it would land in the file system's root.
  if (!found || !*found || !peerName) return 0;
  // The target's mailbox and the local file of a transfer are opened by
  // name: only plain file names here (never a path, nor a device on
  // Windows, where "NUL" would swallow the request and report it sent).
  if (!plat::IsPlainFileName(peerName)) return 0;
  // A copy: a callback run by the wait may replace the directory table.
  char dirPath[kPathSize];
  CopyBounded(dirPath, found, sizeof dirPath);
  char mailboxPath[kPathSize];
  if (!JoinPath(dirPath, peerName, mailboxPath, sizeof mailboxPath)) return 0;

  const bool fileKind = mode == 0 && (kind == RC_FILE_FETCH || kind == RC_FILE_SEND);
  const char *remoteName = nullptr;
  const char *localName = nullptr;
  char localPath[kShortPathSize] = {};
  if (fileKind) {
    if (!data) return 0;
    remoteName = static_cast<const char *>(data);
    localName = remoteName + std::strlen(remoteName) + 1;
    if (!plat::IsPlainFileName(localName)) return 0;
    // A cut name would fetch into, or send and delete, another file.
    if (kind == RC_FILE_FETCH && std::strlen(localName) >= kLocalFileNameSize) return 0;
    if (kind == RC_FILE_SEND && !JoinPath(dirPath, localName, localPath, sizeof localPath))
      return 0;
  } else if (length < 0 || (length > 0 && !data)) {
    return 0;
  }

  // The record is made first, so that a send that cannot be recorded writes
  // nothing.
  PendingRequest *record = NewPending();
  if (!record) return 0;

  MessageWriter writer;
  const uint32_t start = plat::GetTickCount();
  for (;;) {
    MessageWriter::Start begun = writer.Begin(dirPath);
    if (begun == MessageWriter::Start::Ok) break;
    if (begun == MessageWriter::Start::PathTooLong ||
        FileWaitTurn(dirPath, start) != FileWait::Again) {
      DiscardPending(record);
      return 0;
    }
  }

  // From here on nothing pumps: no cycle or callback runs until the record
  // is in the list, and the id is taken only now, after the wait.
  if (!sentAny && GetSettings().firstRequestId > 0) nextRequestId = GetSettings().firstRequestId;
  // Once the ids have wrapped, one whose request still waits is passed
  // over: two requests of one id would take each other's answers. Among
  // one more ids than there are records one is free.
  for (int i = PendingCount(); i >= 0 && FindPending(nextRequestId); --i)
    nextRequestId = RequestIdAfter(nextRequestId);
  const int32_t id = nextRequestId;
  uint16_t code = kind;
  if (fileKind) code = kind == RC_FILE_FETCH ? WC_FILE_FETCH : WC_FILE_SEND;
  uint8_t header[kRequestHeaderSize];
  EncodeRequestHeader(header, id, SocketName(), code);
  writer.Append(header, sizeof header);
  if (fileKind) {
    writer.Append(remoteName, std::strlen(remoteName) + 1);
    // A local file that cannot be opened leaves the remote name alone.
    if (kind == RC_FILE_SEND) writer.AppendFileContent(localPath);
  } else if (length > 0) {
    writer.Append(data, size_t(length));
  }
  // With WaitForMailbox a request never goes over another one that still
  // lies in the mailbox: the publish that never replaces is the test, and a
  // request that finds the name taken is kept whole, recorded and returned
  // as sent, at the end of the line of those that wait for the mailbox.
  // Without it the mailbox is replaced.
  HeldRequest *held = nullptr;
  if (!GetSettings().waitForMailbox) {
    if (!writer.Publish(mailboxPath, MessageWriter::Mode::Replace)) {
      DiscardPending(record);
      return 0;
    }
  } else {
    // Nobody waits ahead of it: the mailbox at once. Otherwise behind them.
    HeldRequest probe{};
    CopyBounded(probe.mailbox, mailboxPath, sizeof probe.mailbox);
    CopyBounded(probe.target, peerName, sizeof probe.target);
    const bool line = std::strlen(peerName) < sizeof probe.target;  // fits the places' names
    int last = 0, ahead = 0;
    const MessageWriter::Outcome outcome = line && ListLine(probe, 0, &last, &ahead)
                                               ? MessageWriter::Outcome::Taken
                                               : writer.TryPublish(mailboxPath);
    // A name that a directory, a link or a device holds never comes free
    // for a request: the send fails, as the replacement fails there.
    if (outcome == MessageWriter::Outcome::Taken &&
        plat::KindOfPath(mailboxPath, nullptr) == plat::PathKind::Other) {
      DiscardPending(record);
      return 0;
    }
    if (outcome == MessageWriter::Outcome::Taken) {
      held = new (std::nothrow) HeldRequest();
      if (held == nullptr || !writer.Hold(held->file, sizeof held->file)) {
        delete held;  // the writer removes its file
        DiscardPending(record);
        return 0;
      }
      CopyBounded(held->mailbox, mailboxPath, sizeof held->mailbox);
      CopyBounded(held->target, peerName, sizeof held->target);
      if (fileKind && kind == RC_FILE_SEND)
        CopyBounded(held->localPath, localPath, sizeof held->localPath);
      held->place = -1;  // into the line below, once recorded
    } else if (outcome == MessageWriter::Outcome::Failed) {
      DiscardPending(record);
      return 0;
    }
  }
  // Only a published request has taken the local file's content with it.
  if (fileKind && kind == RC_FILE_SEND && held == nullptr) plat::RemoveFile(localPath);

  CopyBounded(record->dirPath, dirPath, sizeof record->dirPath);
  CopyBounded(record->targetName, peerName, sizeof record->targetName);
  record->id = id;
  record->deadline = plat::GetTickCount() + uint32_t(GetSettings().asyncRequestTimeout);
  record->fileFetch = fileKind && kind == RC_FILE_FETCH ? 1 : 0;
  if (record->fileFetch) CopyBounded(record->localFileName, localName, kLocalFileNameSize);
  AddPending(record);
  SetHeld(record, held);
  AdvanceHeld(record, false);
  sentAny = true;
  // Its answer is of concern from now on: a loop told of changes only in
  // batches (a busy neighbour's) is told at once again, and the next cycle
  // tries the claim once, for a file that lay under the name before.
  if (WakeRunning()) {
    KeepResponseTold(record);
    plat::PostWake();
  }
  // Never an id whose response name is longer than a receiver keeps.
  nextRequestId = RequestIdAfter(nextRequestId);
  return id;
}

HeldTry AdvanceHeld(PendingRequest *r, bool jump) {
  HeldRequest *h = r->held;
  if (h == nullptr) return HeldTry::Published;
  if (h->place < 0) {
    // Not in the line yet: behind those that wait. A name too long for the
    // places, or a line that is full, tries the mailbox itself.
    if (std::strlen(h->target) + 1 >= sizeof h->target || !JoinLine(*h)) MoveToPlace(*h, 0);
  }
  // The first of the line goes in once the mailbox is free; the others keep
  // their places.
  if (h->place > 0 && FirstInLine(*h, jump)) MoveToPlace(*h, 0);
  if (h->place != 0) return HeldTry::Waiting;
  // In the mailbox: the target has the request from now on, and the wait
  // for its answer starts.
  if (h->localPath[0]) plat::RemoveFile(h->localPath);
  DropHeld(r, false);
  r->deadline = plat::GetTickCount() + uint32_t(GetSettings().asyncRequestTimeout);
  return HeldTry::Published;
}

bool HeldPlaceFreed(const PendingRequest *r, const char *name) {
  const HeldRequest *h = r->held;
  if (h == nullptr) return false;
  if (h->place <= 0 || h->before == 0) {
    const size_t n = std::strlen(name);
    return n > 4 && EqualNoCase(name + n - 4, ".rq!");
  }
  return EqualNoCase(name, h->target);
}

void WithdrawHeld(PendingRequest *r) { DropHeld(r, true); }

void WithdrawAllHeld() {
  for (PendingRequest *r = PendingHead(); r != nullptr && HeldCount() > 0; r = r->next)
    DropHeld(r, true);
}

int32_t IsRequestPending(int32_t requestId) { return FindPending(requestId) ? 1 : 0; }

void CancelAllRequests(const char *peerName) {
  if (!peerName) return;
  PendingWalk walk;
  while (PendingRequest *r = walk.Next()) {
    if (!EqualNoCase(r->targetName, peerName)) continue;
    // The mailbox goes whatever it holds by now: this request, a later one
    // or another sender's. A request still held never was there: only its
    // own file goes (with the record).
    char mailboxPath[kPathSize];
    if (r->held == nullptr && JoinPath(r->dirPath, r->targetName, mailboxPath, sizeof mailboxPath))
      plat::RemoveFile(mailboxPath);
    RemovePending(r);
  }
}

}  // namespace yx
