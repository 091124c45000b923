// One contender of the claim race: waits for the start flag, then renames
// `from` to `to` through the backend, and says how it went in its exit
// code: 0 it has the file, 1 the name was taken, 2 the file was gone,
// 3 another failure, 4 no start within the deadline.
#include "platform/win/win.h"

#include <cerrno>

int main(int argc, char **argv) {
  if (argc != 4) return 64;
  const DWORD end = ::GetTickCount() + 30000;
  while (::GetFileAttributesA(argv[3]) == INVALID_FILE_ATTRIBUTES) {
    if (static_cast<int32_t>(::GetTickCount() - end) >= 0) return 4;
    ::Sleep(0);
  }
  if (yx::plat::RenameNoReplace(argv[1], argv[2]) == 0) return 0;
  const int error = yx::plat::LastError();
  if (error == EEXIST) return 1;
  if (error == ENOENT) return 2;
  return 3;
}
