#include "platform/ownfile.h"

#include <cerrno>

#include "platform/platform.h"

namespace yx::plat {

bool OwnFileGone(const char *ownFile) {
  ErrorKeeper moveError;
  return KindOfPath(ownFile, nullptr) == PathKind::None && LastError() == ENOENT;
}

bool MovedAfterAll(const char *from, const char *to, bool ownSource, bool sourceWasThere) {
  ErrorKeeper moveError;
  // A name taken is never a move made: the source is still there to move.
  if (moveError.Error() == EEXIST || (moveError.Error() == ENOENT && !sourceWasThere)) return false;
  if (ownSource) return OwnFileGone(from);
  return KindOfPath(to, nullptr) == PathKind::Regular && OwnFileGone(from);
}

}  // namespace yx::plat
