// Whether a name is in its directory now, from a listing of the directory.
#include "platform/win/host.h"
#include "platform/win/win.h"

namespace yx::plat {

int win_host::NameListedNow(const char *path) {
  if (path == nullptr) return win::FailWith(ERROR_INVALID_PARAMETER);
  FindEntry entry;
  Find find = FindFirst(path, &entry);
  if (find != nullptr) {
    FindClose(find);
    return 1;
  }
  const uint32_t error = LastSystemError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) return 0;
  return -1;  // LastError() tells why
}

}  // namespace yx::plat
