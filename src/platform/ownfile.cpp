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
  if (KindOfPath(to, nullptr) != PathKind::Regular) return false;
  // A writer publishes the next part under the source's name as soon as
  // the last was taken: the name may hold another file already.
  FileStamp moved{}, now{};
  if (!StampOfPath(from, &now)) return OwnFileGone(from);
  return StampOfPath(to, &moved) && (moved.volume != now.volume || moved.file != now.file);
}

}  // namespace yx::plat
