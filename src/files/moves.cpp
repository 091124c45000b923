// The claim and the intake: what the platform's moves mean for the exchange.
#include "files/moves.h"

#include <cerrno>
#include <cstdint>

#include "platform/platform.h"

namespace yx {

int ClaimToReadLater(const char *part, const char *claim) {
  return plat::RenameFilledNoReplace(part, claim);
}

bool IsReservation(const char *claim, bool laterClaim, bool ownerGone, bool *empty) {
  uint64_t size = 0;
  // Size 0 alone proves nothing, being also the starting value, so the kind must be Regular too.
  const plat::PathKind kind = plat::KindOfPath(claim, &size);
  *empty = kind == plat::PathKind::Regular && size == 0;
  return *empty && (laterClaim || ownerGone);
}

int TakeInNoReplace(const char *path, const char *ownName) {
  if (path == nullptr || plat::KindOfPath(path, nullptr) != plat::PathKind::Regular) {
    // Set by hand because no move was tried, and LastError() could otherwise hold an unrelated
    // error.
    plat::SetLastError(ENOENT);
    return 1;
  }
  if (plat::RenameNoReplace(path, ownName) == 0) return 0;
  // A taken `ownName` gives EEXIST and so -1; only a vanished file counts as none.
  return plat::LastError() == ENOENT ? 1 : -1;
}

}  // namespace yx
