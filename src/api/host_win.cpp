// The host API of the Windows library beyond host.cpp's, for hosts linked
// with the library's objects (yxcomm.exe): how a directory's changes reach
// the host's loop, the tick, the fresh look for a name and the prompt
// handler. The DLL does not export them: its exports are the .def's.
#include "platform/platform.h"
#include "platform/win/host.h"
#include "yxcomm_host.h"

namespace host = yx::plat::win_host;

namespace {

// The host's handler is __stdcall on 32-bit Windows, the backend's is not:
// the backend calls this one, which calls the host's. Set before the
// backend is told, read by it under its own lock.
YxPromptHandler g_hostHandler = nullptr;

int32_t CallHostHandler(void *context, const char *text, const char *caption, uint32_t buttons) {
  const YxPromptHandler handler = g_hostHandler;
  return handler != nullptr ? handler(context, text, caption, buttons) : YX_IDCANCEL;
}

}  // namespace

extern "C" {

int32_t YXAPI YxHostWatchState(const char *dirPath) {
  switch (host::WatchStateOf(dirPath)) {
    case host::WatchState::Held: return YX_WATCH_HELD;
    case host::WatchState::Failed: return YX_WATCH_FAILED;
    case host::WatchState::Unknown: return YX_WATCH_UNKNOWN;
    case host::WatchState::Off: break;
  }
  return YX_WATCH_OFF;
}

uint32_t YXAPI YxHostTickCount(void) { return yx::plat::GetTickCount(); }

int32_t YXAPI YxHostNameListed(const char *path) { return host::NameListedNow(path); }

void YXAPI YxHostSetPromptHandler(YxPromptHandler handler, void *context) {
  if (handler == nullptr) {
    host::SetPromptHandler(nullptr, nullptr);
    g_hostHandler = nullptr;
    return;
  }
  g_hostHandler = handler;
  host::SetPromptHandler(CallHostHandler, context);
}

}  // extern "C"
