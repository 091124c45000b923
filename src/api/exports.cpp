// The fifteen exported functions: each hands its call to one operation of
// the communicator behind the handle.
#include <cstring>

#include "api/comm.h"
#include "async/socket.h"
#include "core/dirtable.h"
#include "yxcomm.h"

using yx::CYxComm;
using yx::CYxDirComm;

namespace {
// Turns the flat C interface into calls on a CYxDirComm. YxCommCreate hands the object out as an
// opaque handle, Object casts it back to the same pointer type, and the call goes on to the shared
// state. The handle stays usable until YxCommDestroy. The two directory table functions ignore it
// and work on the table directly.
CYxDirComm *Object(YXCOMM comm) { return reinterpret_cast<CYxDirComm *>(comm); }
// Higher bits are dropped without an error: 0x12345 becomes 0x2345, and 0x10000 becomes 0.
uint16_t Low16(uint32_t value) { return static_cast<uint16_t>(value & 0xFFFFu); }
}  // namespace

extern "C" {

// The cast must start from a CYxDirComm pointer, because Object casts back to exactly that type. A
// failed creation gives a null handle.
YXCOMM YXAPI YxCommCreate(int32_t /*reserved*/, const char *config) {
  return reinterpret_cast<YXCOMM>(yx::CreateCommunicator(config));
}

void YXAPI YxCommDestroy(YXCOMM comm) {
  // A null handle is ignored. Deleting through the base class relies on its virtual destructor to
  // reach the handle count.
  if (comm) delete static_cast<CYxComm *>(Object(comm));
}

// Folds the probe's result into 1 or 0; the step and its detail are available through YxHostCheck.
int32_t YXAPI YxCommCheck(YXCOMM comm) { return Object(comm)->Check().status == 0 ? 1 : 0; }

int32_t YXAPI YxCommCreateSocket(YXCOMM comm, uint32_t socketId, const char *socketName,
                                 CommEventCallback callback) {
  return Object(comm)->CreateSocket(Low16(socketId), socketName, callback);
}

int32_t YXAPI YxCommSendRequest(YXCOMM comm, const char *dirName, const char *peerName,
                                int32_t mode, uint32_t kind, const void *data,
                                int32_t length) {
  return Object(comm)->SendRequest(dirName, peerName, mode, Low16(kind), data, length);
}

int32_t YXAPI YxCommSendRequestBlocking(YXCOMM comm, void *parentWindow, const char *dirName,
                                        const char *peerName, int32_t mode, uint32_t kind,
                                        const void *data, int32_t length,
                                        void *responseBuffer, int32_t responseSize,
                                        int32_t *responseLength) {
  return Object(comm)->SendRequestBlocking(parentWindow, dirName, peerName, mode, Low16(kind),
                                           data, length, responseBuffer, responseSize,
                                           responseLength);
}

int32_t YXAPI YxCommSendAnswerPart(YXCOMM comm, const char *dirName, const char *peerName,
                                   int32_t requestId, uint32_t kind, const void *data,
                                   int32_t length, int32_t lastPart) {
  return Object(comm)->SendAnswerPart(dirName, peerName, requestId, Low16(kind), data, length,
                                      lastPart);
}

int32_t YXAPI YxCommSendAnswer(YXCOMM comm, const char *dirName, const char *peerName,
                               int32_t requestId, uint32_t kind, const void *data,
                               int32_t length) {
  return Object(comm)->SendAnswer(dirName, peerName, requestId, Low16(kind), data, length);
}

int32_t YXAPI YxCommIsRequestPending(YXCOMM comm, int32_t requestId) {
  return Object(comm)->IsRequestPending(requestId);
}

int32_t YXAPI YxCommGetSocketName(YXCOMM comm, char *buffer, int32_t size) {
  // A size below 1 leaves the buffer untouched and still returns 1. A shorter name is padded with
  // zeros: 5 characters in a size of 20 are followed by 15 zero bytes.
  if (size > 0) std::strncpy(buffer, Object(comm)->GetSocketName(), size_t(size));
  return 1;
}

int32_t YXAPI YxCommIsInCallback(YXCOMM comm) { return Object(comm)->IsInCallback(); }

void YXAPI YxCommCancelAllRequests(YXCOMM comm, const char *peerName) {
  Object(comm)->CancelAllRequests(peerName);
}

void YXAPI YxCommCommDirCleanup(YXCOMM comm) { Object(comm)->CommDirCleanup(); }

int32_t YXAPI YxCommAddCommDir(YXCOMM /*comm*/, const char *dirName, const char *dirPath) {
  if (!yx::AddCommDir(dirName, dirPath)) return 0;
  // Runs only after the table accepted the entry, so that the change watch follows the new set of
  // directories.
  yx::WatchTableChanged();
  return 1;
}

int32_t YXAPI YxCommGetCommDir(YXCOMM /*comm*/, const char *dirName, char *buffer,
                               int32_t size) {
  if (size < 1) return 1;  // no room even for the terminator
  const char *path = yx::LookupDirPath(dirName);
  // An unknown name gives an empty string and the same return value of 1, so the caller has to
  // look at the buffer.
  yx::CopyBounded(buffer, path ? path : "", size_t(size));
  return 1;
}

}  // extern "C"
