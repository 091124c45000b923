// A host that loads the DLL, opens a socket with wakes on, unloads the
// library without YxCommDestroy, and goes on running its message loop while
// files come and go in the watched directory. Exits 0 when it lived through
// it.
//
//   yxwin_unloader DLL DIR
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <string>

#include "yxcomm.h"

namespace {

void YXAPI Ignore(int32_t, const CommEvent *) {}

void Pump(DWORD ms) {
  const DWORD end = ::GetTickCount() + ms;
  while (static_cast<int32_t>(::GetTickCount() - end) < 0) {
    MSG msg;
    while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageA(&msg);
    }
    ::MsgWaitForMultipleObjectsEx(0, nullptr, 5, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  HMODULE dll = ::LoadLibraryA(argv[1]);
  if (dll == nullptr) return 3;
  // x86 exports carry the stdcall decoration, x64 ones the plain name.
  const bool x64 = sizeof(void *) == 8;
  auto create = reinterpret_cast<decltype(&YxCommCreate)>(
      ::GetProcAddress(dll, x64 ? "YxCommCreate" : "_YxCommCreate@8"));
  auto socket = reinterpret_cast<decltype(&YxCommCreateSocket)>(
      ::GetProcAddress(dll, x64 ? "YxCommCreateSocket" : "_YxCommCreateSocket@16"));
  if (create == nullptr || socket == nullptr) return 4;
  const std::string dir = argv[2];
  const std::string config = "CommDir=" + dir + ";MessageScanTime=20;WakeOnChange=1";
  YXCOMM comm = create(0, config.c_str());
  if (comm == nullptr || socket(comm, 1, "UNLD", Ignore) != 1) return 5;
  Pump(100);
  ::FreeLibrary(dll);
  // Changes the library's watcher sees after the host let go of it.
  for (int i = 0; i < 5; ++i) {
    const std::string name = dir + "\\f" + std::to_string(i);
    if (FILE *f = std::fopen(name.c_str(), "w")) std::fclose(f);
    Pump(50);
    ::DeleteFileA(name.c_str());
    Pump(50);
  }
  std::printf("lived\n");
  return 0;
}
