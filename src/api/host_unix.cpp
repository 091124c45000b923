// The host API of the Linux library beyond host.cpp's: the message loop the
// host runs, its descriptors, how a directory's changes reach the loop, the
// tick, the fresh look for a name and the prompt handler. Built only where
// the library brings its own loop (not on Windows, where the host's loop
// drives it). Each export hands over to the backend through the two
// interfaces a room above it may see: platform.h for what every backend
// offers, unix/host.h for what only this one offers hosts.
#include <type_traits>

#include "platform/platform.h"
#include "platform/unix/host.h"
#include "yxcomm_host.h"

namespace host = yx::plat::unix_host;

// The exports pass the host's procedures on as they are: the types must be one.
static_assert(std::is_same<YxHostTimerProc, yx::plat::TimerProc>::value, "timer procedures agree");
static_assert(std::is_same<YxHostFdProc, host::DescriptorProc>::value,
              "descriptor procedures agree");
static_assert(std::is_same<YxPromptHandler, host::PromptHandler>::value, "prompt handlers agree");

extern "C" {

uint32_t YXAPI YxHostSetTimer(uint32_t periodMs, YxHostTimerProc proc, void *context) {
  return yx::plat::SetThreadTimer(periodMs, proc, context);
}

int32_t YXAPI YxHostKillTimer(uint32_t timerId) {
  return yx::plat::KillThreadTimer(timerId) ? 1 : 0;
}

int32_t YXAPI YxHostRunFor(uint32_t milliseconds) { return host::RunFor(milliseconds, false); }

int32_t YXAPI YxHostRunOnce(uint32_t maxMilliseconds) {
  return host::RunFor(maxMilliseconds, true);
}

int32_t YXAPI YxHostRun(void) { return host::RunUntilQuit(); }

void YXAPI YxHostQuit(int32_t exitCode) { host::PostQuit(exitCode); }

int32_t YXAPI YxHostWaitOnFd(int32_t fd, YxHostFdProc proc, void *context) {
  return host::WaitOnDescriptor(fd, proc, context) ? 1 : 0;
}

int32_t YXAPI YxHostWatchState(const char *dirPath) {
  using host::WatchState;
  switch (host::WatchStateOf(dirPath)) {
    case WatchState::Held: return YX_WATCH_HELD;
    case WatchState::Limit: return YX_WATCH_LIMIT;
    case WatchState::Untold: return YX_WATCH_UNTOLD;
    case WatchState::Failed: return YX_WATCH_FAILED;
    case WatchState::Unknown: return YX_WATCH_UNKNOWN;
    case WatchState::Off: break;
  }
  return YX_WATCH_OFF;
}

uint32_t YXAPI YxHostTickCount(void) { return yx::plat::GetTickCount(); }

int32_t YXAPI YxHostNameListed(const char *path) { return host::NameListedNow(path); }

void YXAPI YxHostSetPromptHandler(YxPromptHandler handler, void *context) {
  host::SetPromptHandler(handler, context);
}

}  // extern "C"
