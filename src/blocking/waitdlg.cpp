#include "blocking/waitdlg.h"

#include <cstring>

#include "async/scan.h"
#include "files/moves.h"
#include "files/msgfile.h"
#include "core/paths.h"
#include "core/settings.h"

namespace yx {
namespace {

constexpr uint32_t kWaitTimer = 1;
constexpr const char *kCaption = "Communication error";

// ---------------------------------------------------------------- state
// One set per process: one blocking call waits at a time. Set up by the
// blocking request, changed by the wait dialog's timer and the change wake
// while the dialog runs; all on the host's thread.
char blockingResponsePath[kPathSize];
char blockingClaimPath[kPathSize];
plat::File blockingResponseFile = plat::kNoFile;
uint32_t blockingDeadline;
uint32_t waitInterval;
uint32_t waitTimerId;
int32_t promptShowing;
plat::Window waitWindow;  // the dialog while it runs, for the change wake
bool heldEmptyClaim;      // the file under the claim name waits for its bytes

void RestartTimer(plat::Window window) {
  if (waitTimerId != 0) plat::KillWindowTimer(window, waitTimerId);
  waitInterval = NextWaitInterval(waitInterval);
  waitTimerId = plat::SetWindowTimer(window, kWaitTimer, waitInterval);
}

// Opens the claimed part and ends the wait. True in either case of the
// Part's: opened, or reported as not openable.
bool OpenClaim(plat::Window window) {
  heldEmptyClaim = false;
  const plat::File f = plat::OpenRead(blockingClaimPath, plat::Share::DenyWrite);
  if (f != plat::kNoFile) {
    blockingResponseFile = f;
    plat::EndDialog(window, 1);
    return true;
  }
  // The file stays under the claim name; the wait goes on, its timer as it
  // was, and only Cancel can end it now.
  plat::MessageBox(window, "Internal error !!!", kCaption, plat::kMbOk | plat::kMbTaskModal);
  return true;
}

// Claims the response file. True when the claim took a part (opened, or
// reported as not openable), false when there is none to read yet.
//
// An empty file under the claim name is held, not read: a writer that
// creates the part under its name and fills it afterwards may still be
// writing into it. It is read once it has its bytes. It gives way once a
// file stands under the response name again while it is still empty: a
// writer in place makes the next file only once this one is whole, so it
// was a publisher's reservation (or one left by a requester that died),
// and the part behind it is claimed in its place. Only that empty file is
// removed: the claim's rename never replaces, so a part under the claim
// name is never lost to a later claim.
bool TryClaim(plat::Window window) {
  if (heldEmptyClaim) {
    const bool fileUnderName =
        plat::KindOfPath(blockingResponsePath, nullptr) == plat::PathKind::Regular;
    uint64_t size = 0;
    const plat::PathKind kind = plat::KindOfPath(blockingClaimPath, &size);
    if (kind == plat::PathKind::Regular && size > 0) return OpenClaim(window);
    if (kind == plat::PathKind::Regular && !fileUnderName) return false;
    if (kind == plat::PathKind::Regular) plat::RemoveOwnFile(blockingClaimPath);
    heldEmptyClaim = false;
  }
  const bool claimed = ClaimToReadLater(blockingResponsePath, blockingClaimPath) == 0;
  uint64_t size = 0;
  const bool emptyClaim = plat::KindOfPath(blockingClaimPath, &size) == plat::PathKind::Regular && size == 0;
  if (!claimed) {
    // Taken by an empty file: held like one of this wait's own.
    heldEmptyClaim = emptyClaim;
    return false;
  }
  if (emptyClaim) {
    heldEmptyClaim = true;
    return false;
  }
  return OpenClaim(window);
}

void OnTimer(plat::Window window) {
  // A part already claimed is never claimed over (a tick that runs inside a
  // message box after the claim would otherwise lose the open file). Ticks
  // that arrive while the question is on screen do nothing.
  if (blockingResponseFile != plat::kNoFile || promptShowing) return;

  // A part that lies there is taken before the deadline is judged: a tick
  // that comes late (the first of a wait whose window was slow to make, or
  // a timer held up behind other messages) never asks about an answer that
  // has come.
  if (TryClaim(window)) return;

  if (TickPassed(plat::GetTickCount(), blockingDeadline)) {
    promptShowing = 1;
    const int32_t answer =
        plat::MessageBox(window, "No response from workstation", kCaption,
                         plat::kMbRetryCancel | plat::kMbTaskModal);
    promptShowing = 0;
    if (answer == plat::kIdCancel) {
      plat::EndDialog(window, 0);
      return;
    }
    blockingDeadline = plat::GetTickCount() +
                       static_cast<uint32_t>(GetSettings().blockingRequestTimeout);
    // Retry: the part may have come while the question was on screen.
    if (TryClaim(window)) return;
  }
  RestartTimer(window);
}

// A change in a watched directory: the claim is tried at once, between the
// timer's tries, whose doubling schedule stays as it is; past the deadline
// too, since only a tick that finds nothing asks the question.
void OnWake() {
  if (waitWindow == nullptr || blockingResponseFile != plat::kNoFile || promptShowing) return;
  TryClaim(waitWindow);
}

}  // namespace

bool SetWaitTarget(const char *responsePath) {
  if (responsePath == nullptr) return false;
  const size_t len = std::strlen(responsePath);
  if (len >= kPathSize) return false;
  char claim[kPathSize];
  if (!ReplaceExtension(responsePath, ".@@@", claim, sizeof claim)) return false;
  std::memcpy(blockingResponsePath, responsePath, len + 1);
  std::memcpy(blockingClaimPath, claim, sizeof claim);
  return true;
}

const char *BlockingResponsePath() { return blockingResponsePath; }
const char *BlockingClaimPath() { return blockingClaimPath; }

void SetBlockingDeadline(uint32_t deadline) { blockingDeadline = deadline; }
uint32_t BlockingDeadline() { return blockingDeadline; }

uint32_t NextWaitInterval(uint32_t interval) {
  return interval > UINT32_MAX / 2 ? UINT32_MAX : interval * 2;
}

intptr_t WaitDialogProc(plat::Window window, uint32_t message, uintptr_t /*wParam*/,
                        intptr_t /*lParam*/) {
  switch (message) {
    case plat::kWmInitDialog:
      waitInterval = static_cast<uint32_t>(GetSettings().blockingMessageScanTime);
      waitTimerId = plat::SetWindowTimer(window, kWaitTimer, waitInterval);
      blockingResponseFile = plat::kNoFile;
      plat::MoveWindow(window, 0, 0, 0, 0, false);
      waitWindow = window;
      SetBlockingWake(OnWake);
      return 1;
    case plat::kWmTimer:
      OnTimer(window);
      return 1;
    case plat::kWmNcDestroy:
      if (waitTimerId != 0) plat::KillWindowTimer(window, waitTimerId);
      waitTimerId = 0;
      SetBlockingWake(nullptr);
      waitWindow = nullptr;
      return 1;
    default:
      return 0;
  }
}

WaitResult WaitForPart(plat::Window parent) {
  blockingResponseFile = plat::kNoFile;
  heldEmptyClaim = false;
  promptShowing = 0;
  const intptr_t result = plat::RunWaitDialog(parent, WaitDialogProc);
  if (result == 1 && blockingResponseFile != plat::kNoFile) return WaitResult::Claimed;
  // Gave up, or no wait could be made (-1): never taken for a claim. A file
  // claimed by a tick that raced the end of the dialog is let go.
  if (blockingResponseFile != plat::kNoFile) {
    plat::Close(blockingResponseFile);
    blockingResponseFile = plat::kNoFile;
  }
  return result == -1 ? WaitResult::NotStarted : WaitResult::GaveUp;
}

bool TakeHeldEmptyClaim() {
  const bool held = heldEmptyClaim;
  heldEmptyClaim = false;
  return held;
}

plat::File TakeBlockingResponseFile() {
  const plat::File f = blockingResponseFile;
  blockingResponseFile = plat::kNoFile;
  return f;
}

}  // namespace yx
