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

}  // namespace yx::plat
