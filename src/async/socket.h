// The socket, the host callback and the reentrancy flags.
#pragma once

#include <cstdint>

#include "yxcomm.h"

namespace yx {

int32_t CreateSocket(uint16_t socketId, const char *socketName,
                     CommEventCallback callback);
// Own socket name: at most 6 characters, terminated; "" before CreateSocket.
const char *SocketName();
uint16_t SocketId();
int32_t IsInCallback();
// Stops the scan timer and the change wake (the last live handle was
// destroyed).
void StopScanTimer();

// The change wake: on when the configuration asked for it and the platform
// could start it at CreateSocket.
bool WakeRunning();
// Watches the directories of the table as it is now (nothing while no wake
// runs). The timer's cycles call it too, so that a directory whose watch
// went is watched again once it is back.
void SyncWatches();
// SyncWatches for a table that changed, and a cycle at once: files that
// came before their directory was watched are not left to the timer.
void WatchTableChanged();

// The reentrancy flags; each is set exactly while its activity runs.
enum class Flag { None, Request, Response, Error, SlbScan, Idle };
bool FlagSet(Flag flag);
void SetFlag(Flag flag, bool on);

// Calls the host's callback with `flag` set around the call (Flag::None:
// no flag). Nothing happens while no callback is registered.
void RaiseEvent(int32_t kind, const CommEvent &event, Flag flag);

}  // namespace yx
