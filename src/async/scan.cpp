// The scan cycle: delivers one claimed response (deliver.cpp), raises the
// idle event, takes in one request, walks the pending requests to claim
// their response files or fail them, and runs the SLB scan every twentieth
// counted cycle. With MessagesPerScan it delivers and takes in up to that
// many instead of one, in the same order.
// A change wake runs the same cycle without the idle event and the SLB
// count, and only where the changes it was told lead: the intake in the
// directories whose mailbox was named, the claims of the requests whose
// response was named. The timer's cycles, and a wake after lost changes,
// look at everything.
#include "async/scan.h"

#include <cerrno>

#include "async/changes.h"
#include "async/deliver.h"
#include "async/incoming.h"
#include "async/pending.h"
#include "async/socket.h"
#include "files/moves.h"
#include "files/msgfile.h"
#include "core/dirtable.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "yxcomm.h"

namespace yx {
namespace {

// ---------------------------------------------------------------- state
// The SLB scan's count of cycles, where the next request intake starts, and
// the blocking call's id and wake, and whether a wake came while that call
// waited. Changed by the scan cycle and by the blocking call it serves, on
// the host's thread (the intake's start also by CreateSocket).
int32_t slbScanCounter = 0;
int intakeStart = 0;  // where the next request intake begins, see RequestIntake
int32_t blockingRequestId = 0;
void (*blockingWake)() = nullptr;
bool wakeHeld = false;

constexpr int kSlbEvery = 20;
// Requests in flight up to which a full cycle costs about what a wake does:
// a claim attempt each.
constexpr int kCheapFullLook = 32;

void RaiseIdle() {
  CommEvent event{};
  event.socketName = "";
  event.dirName = "";
  event.peerName = "";
  event.data = "";
  event.lastPart = 1;
  RaiseEvent(CE_IDLE, event, Flag::Idle);
}

// True when a request was taken. The intake starts at the directory after
// the one that gave the last request (0 the main directory, i + 1 table
// entry i) and goes round once, taking at most `quota` requests, one per
// directory: under load every busy directory is served in turn, where a
// fixed order would leave the later ones to time out. With `told` (a wake
// cycle), only the directories whose mailbox it names; those not reached
// wait for the next cycle. A wake's full cycle passes over mailboxes given
// back unread and unchanged since.
bool RequestIntake(const ToldChanges *told, bool timer, int quota) {
  const int count = DirCount() + 1;
  // The table may have shrunk since (or been changed inside the callback).
  const int first = intakeStart < count ? intakeStart : 0;
  int taken = 0;
  for (int k = 0; k < count; ++k) {
    const int at = (first + k) % count;
    // A callback of this intake may have replaced or shrunk the table: an
    // entry gone is passed over, and the rest waits for the next cycle.
    if (at > DirCount()) continue;
    const char *name = at == 0 ? nullptr : DirEntryName(at - 1);
    const char *path = at == 0 ? GetSettings().mainCommDir : DirEntryPath(at - 1);
    if (told != nullptr && !MailboxTold(*told, path)) continue;
    if (taken == quota) {
      KeepMailboxTold(path);  // no more requests this cycle
      continue;
    }
    if (told == nullptr && !timer && MailboxGivenBack(path)) continue;
    if (ReceiveRequest(name, path) == 1) {
      intakeStart = at + 1;
      ++taken;
      if (told == nullptr && taken == quota) return true;
    }
  }
  return taken > 0;
}

// What one claim attempt found, for the walk's judgement of the deadline.
struct ClaimTry {
  bool room = false;       // a queue slot was had
  bool pathsFit = false;   // the response and claim paths fit
  bool nameTaken = false;  // the claim name was another file's
  char responsePath[kPathSize];
};

// Tries to claim the record's response file; true when claimed. The claim
// name is the process's own next number, as the intake's private names are:
// claims of one walk, made within one millisecond, never meet each other's
// names. One taken all the same (another process's claim, or a claim left
// by a killed one, under the same number) is told again to the next cycle,
// which then comes at once (*again) and tries the next number.
bool TryClaim(PendingRequest *r, uint32_t now, bool wake, bool *again, ClaimTry *t) {
  char responseName[kNameFieldSize];
  FormatResponseName(responseName, r->id);
  char claimName[kNameFieldSize];
  FormatHexName(claimName, sizeof claimName, NextOwnNumber(), ".rs!");
  char claimPath[kPathSize];
  // A record whose paths do not fit is never claimed; it can only fail.
  t->pathsFit = JoinPath(r->dirPath, responseName, t->responsePath, kPathSize) &&
                JoinPath(r->dirPath, claimName, claimPath, sizeof claimPath);
  t->room = CanQueueResponse();
  if (!t->pathsFit || !t->room) return false;
  if (ClaimToReadLater(t->responsePath, claimPath) == 0) {
    QueueResponse(r, claimPath);
    r->deadline = now + uint32_t(GetSettings().asyncRequestTimeout);
    return true;
  }
  t->nameTaken = plat::LastError() == EEXIST;
  if (wake && t->nameTaken) {
    KeepResponseTold(r);
    *again = true;
  }
  return false;
}

// A request still held (WaitForMailbox) moves on in its line, into the
// mailbox at last, and ends like one without an answer when its deadline
// passes first (or its directory goes). The timer's cycles also pass over
// places that never come free. True when it went into the mailbox.
bool HeldStep(PendingRequest *r, bool timer) {
  if (AdvanceHeld(r, timer) == HeldTry::Published) return true;
  if (FlagSet(Flag::Error)) return false;
  const bool unreachable = plat::Access(r->dirPath, 6) != 0;
  if (!unreachable && !TickPassed(plat::GetTickCount(), r->deadline)) return false;
  FailRequest(r, unreachable);
  return false;
}

// The held requests of a wake that told a place of their line freed: each
// moves on once; failing them is left to the full walk.
bool AdvanceHeldTold() {
  bool moved = false;
  PendingWalk walk;
  while (PendingRequest *r = walk.Next())
    if (r->held != nullptr && AdvanceHeld(r, false) == HeldTry::Published) moved = true;
  return moved;
}

// True when the record's response file was claimed.
bool PendingWalkStep(PendingRequest *r, bool timer, bool wake, bool *again) {
  if (r->held != nullptr) return HeldStep(r, timer);
  // A part of it was lost inside the host's error callback: it ends before
  // anything more of it is claimed.
  if (r->lostPart != LostPart::None) {
    if (!FlagSet(Flag::Error)) FailRequest(r, r->lostPart == LostPart::Unreadable);
    return false;
  }
  const uint32_t now = plat::GetTickCount();
  ClaimTry t;
  if (TryClaim(r, now, wake, again, &t)) return true;
  // A cycle inside the host's error callback fails no request.
  if (FlagSet(Flag::Error)) return false;
  const bool unreachable = plat::Access(r->dirPath, 6) != 0;
  // A response that lies under its name when the cycle looks has come in
  // time, whatever the deadline (the claim comes before the judgement): one
  // left there for want of a queue slot, or because its claim name was
  // taken, is claimed at a later cycle and its request waits for it.
  const bool left = !t.room || t.nameTaken;
  if (!unreachable && left && t.pathsFit && plat::Access(t.responsePath, 0) == 0) return false;
  if (!unreachable && !TickPassed(now, r->deadline)) return false;
  // A part that came in time and waits in the queue is no silence: the
  // request ends with its delivery, never before it.
  if (HasQueuedPart(r->serial)) return false;
  FailRequest(r, unreachable);
  return false;
}

// The claims of a wake cycle: only the requests whose response was told.
// Failing requests is left to the full walk; one left for want of room is
// told again.
bool ClaimTold(const ToldChanges &told, bool *again) {
  bool moved = false;
  for (int i = 0; i < told.responseCount; ++i) {
    PendingRequest *r = FindPendingOf(told.responses[i].id, told.responses[i].serial);
    if (!r || r->lostPart != LostPart::None) continue;
    ClaimTry t;
    if (TryClaim(r, plat::GetTickCount(), true, again, &t))
      moved = true;
    else if (!t.room)
      KeepResponseTold(r);
  }
  return moved;
}

void SlbSchedule() {
  if (FlagSet(Flag::SlbScan) || FlagSet(Flag::Request)) return;  // not counted
  if (++slbScanCounter < kSlbEvery) return;
  slbScanCounter = 0;
  SetFlag(Flag::SlbScan, true);
  ForEachCommDir([](const char *name, const char *path) {
    ScanSlbFiles(name, path);
    return false;
  });
  SetFlag(Flag::SlbScan, false);
}

// One cycle; `timer` for the scan timer's, which alone raise CE_IDLE and
// count toward the SLB scan. With wakes on, a cycle that moved a file
// (delivered or claimed a response, took a request) runs the next one at
// once: more parts, queued responses or requests may be waiting. A cycle
// that moved nothing never asks for another, so a nested cycle whose work
// the flags hold back cannot spin; nor do the library's own changes, which
// name nothing of concern or a file noted as given back. A claim name taken
// asks for the next cycle too, which tries the next name.
void Cycle(bool timer) {
  if (blockingRequestId != 0) {
    if (!timer) {
      // What the wake told stays told; its cycle runs once the call returns.
      wakeHeld = true;
      if (blockingWake != nullptr) blockingWake();
    }
    return;
  }
  const bool wake = WakeRunning();
  if (timer && wake) SyncWatches();
  // What the wake told since the last cycle; without wakes nothing is told
  // and every cycle is a full one.
  ToldChanges told;
  told.full = true;
  told.mailboxes = 0;
  told.responseCount = 0;
  told.held = false;
  if (wake) TakeToldChanges(&told);
  const bool full = !wake || timer || told.full;
  // Up to MessagesPerScan deliveries, oldest claim first. A nested cycle
  // inside a response callback (or the SLB scan) delivers none, so the
  // callbacks of one cycle's deliveries never overlap.
  const int perScan = GetSettings().messagesPerScan;
  bool moved = false;
  for (int n = 0; n < perScan && TakeResponse(); ++n) moved = true;
  if (timer && !FlagSet(Flag::Idle)) RaiseIdle();
  if (FlagSet(Flag::Request)) {
    // Held back: the told mailboxes wait for a cycle that may take them,
    // and lost changes for a full one.
    if (wake) {
      ForEachCommDir([&told](const char *, const char *path) {
        if (MailboxTold(told, path)) KeepMailboxTold(path);
        return false;
      });
      if (told.full) RequireFullCycle();
    }
  } else if (RequestIntake(full ? nullptr : &told, timer || !wake, perScan)) {
    moved = true;
    // A full cycle that took a request may have looked no further: the
    // other mailboxes, told or not, are looked at by the next cycle.
    if (wake && full)
      ForEachCommDir([](const char *, const char *path) {
        KeepMailboxTold(path);
        return false;
      });
  }
  bool again = false;
  if (full) {
    PendingWalk walk;
    while (PendingRequest *r = walk.Next())
      if (PendingWalkStep(r, timer, wake, &again)) moved = true;
  } else {
    if (ClaimTold(told, &again)) moved = true;
    if (told.held && HeldCount() > 0 && AdvanceHeldTold()) moved = true;
  }
  if (timer) SlbSchedule();
  if (wake) plat::SetFullLookCheap(PendingCount() <= kCheapFullLook);
  if ((moved || again) && wake) plat::PostWake();
}

}  // namespace

int32_t BlockingRequestId() { return blockingRequestId; }
void SetBlockingRequestId(int32_t id) {
  blockingRequestId = id;
  // A wake that came while the call waited was the blocking wait's only:
  // the changes it told (an answer of another request, a request to take
  // in) get their cycle as soon as the host's loop runs again, instead of
  // at the timer's next tick.
  if (id == 0 && wakeHeld) {
    wakeHeld = false;
    if (WakeRunning()) plat::PostWake();
  }
}

void RestartIntake() { intakeStart = 0; }

void ScanTick() {
  // A file of the library's own (a temporary file, a request taken in, a
  // claimed part) whose removal was refused a moment ago, also while this
  // host writes nothing more.
  plat::RemoveOwnFilesLeft();
  Cycle(true);
}
void ScanWake() { Cycle(false); }
void SetBlockingWake(void (*onWake)()) { blockingWake = onWake; }

}  // namespace yx
