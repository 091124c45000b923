// The invisible wait dialog in which a blocking request waits for each part
// of its answer, and the wait state it shares with the blocking request.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace yx {

// Sets the response file the next waits claim and its claim name (the
// response path cut at its last "." and continued with ".@@@"). False, and
// nothing set, when either does not fit a path buffer or has no ".".
bool SetWaitTarget(const char *responsePath);
const char *BlockingResponsePath();
const char *BlockingClaimPath();

// The tick after which a wait that finds no part asks whether to go on
// waiting.
void SetBlockingDeadline(uint32_t deadline);
uint32_t BlockingDeadline();

// How one wait ended.
enum class WaitResult {
  Claimed,     // a response file is claimed and open: TakeBlockingResponseFile
  GaveUp,      // the user chose Cancel at the question
  NotStarted,  // no wait could be made (no window: under Wine, no display)
};
// Runs one wait on the calling thread, `parent` owning the dialog. Each
// tick (and each change of the response name) first tries the claim; only
// a tick that finds no part past the deadline asks the question. Never
// Claimed without a claim.
WaitResult WaitForPart(plat::Window parent);
// The claimed file of the last wait (kNoFile when none); the caller reads
// and closes it.
plat::File TakeBlockingResponseFile();

// Whether the last wait ended holding an empty file under the claim name
// (a part whose writer had not filled it yet, or a reservation): the
// caller then owns it. Asks once.
bool TakeHeldEmptyClaim();

// The dialog's next timer period after a failed claim: doubled, held at
// the largest 32-bit value.
uint32_t NextWaitInterval(uint32_t interval);

// The dialog procedure, run through plat::RunWaitDialog.
intptr_t WaitDialogProc(plat::Window window, uint32_t message, uintptr_t wParam,
                        intptr_t lParam);

}  // namespace yx
