// What the Windows library's host API (src/api/host_win.cpp) asks of this
// backend beyond platform.h: how a directory's changes reach the host's
// loop, the fresh look for a name, and the prompt handler. The loop itself
// is the host's own message loop, so there is none here. Like
// unix/host.h, it brings no system header with it.
#pragma once

#include <cstdint>

namespace yx::plat::win_host {

// How a directory's changes reach the host's message loop.
enum class WatchState {
  Off,      // no change wake runs in this process
  Held,     // its changes wake the loop
  Failed,   // it could not be watched (gone, no access, no notices there)
  Unknown,  // not one of the watched directories
};
WatchState WatchStateOf(const char *path);

// Whether a file of this name is in its directory now: 1 there, 0 not, -1
// when it cannot be told (LastError()). Asked of a listing of the
// directory, which a redirector answers from the server, where a lookup of
// the name may come from its cache.
int NameListedNow(const char *path);

// The host's answer to a message box: one handler per process, set from any
// thread; null for none (the system's box is shown then).
using PromptHandler = int32_t (*)(void *context, const char *text, const char *caption,
                                  uint32_t buttons);
void SetPromptHandler(PromptHandler handler, void *context);

}  // namespace yx::plat::win_host
