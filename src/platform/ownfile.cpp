#include "platform/ownfile.h"

#include <cerrno>

#include "platform/platform.h"

namespace yx::plat {

bool OwnFileGone(const char *ownFile) {
  const int moveError = LastError();
  const bool gone = KindOfPath(ownFile, nullptr) == PathKind::None && LastError() == ENOENT;
  SetLastError(moveError);
  return gone;
}

bool MovedAfterAll(const char *from, const char *to, bool ownSource, bool sourceWasThere) {
  const int moveError = LastError();
  // A name taken is never a move made: the source is still there to move.
  if (moveError == EEXIST || (moveError == ENOENT && !sourceWasThere)) return false;
  if (ownSource) return OwnFileGone(from);
  const bool moved = KindOfPath(to, nullptr) == PathKind::Regular && OwnFileGone(from);
  SetLastError(moveError);
  return moved;
}

}  // namespace yx::plat
