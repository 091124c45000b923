#include "api/comm.h"

#include <new>
#include <string>

#include "async/incoming.h"
#include "async/pending.h"
#include "async/socket.h"
#include "blocking/blocking.h"
#include "files/carbon.h"
#include "core/dirtable.h"
#include "core/settings.h"
#include "platform/platform.h"

namespace yx {
namespace {
// ---------------------------------------------------------------- state
// Handles alive in this process, counted by the constructor and the
// destructor on the host's thread; the scan timer stops with the last one so
// that no scan tick runs once the host has let go of the library.
int liveHandles = 0;
}  // namespace

CYxDirComm::CYxDirComm(const char *commDir, int32_t asyncRequestTimeout,
                       int32_t messageScanTime, int32_t blockingMessageScanTime,
                       int32_t blockingRequestTimeout) {
  ApplyConfiguration(commDir, asyncRequestTimeout, messageScanTime,
                     blockingMessageScanTime, blockingRequestTimeout);
  ++liveHandles;
}

CYxDirComm::~CYxDirComm() {
  // The wake stops with the timer (its watcher thread, where there is one,
  // is joined here, never at unload).
  if (--liveHandles == 0) {
    StopScanTimer();
    // Nothing moves a request waiting in line from now on: it goes, rather
    // than hold up those behind it (its record stays, as every record does).
    WithdrawAllHeld();
    plat::RemoveOwnFilesLeft();
  }
}

ProbeResult CYxDirComm::Check() { return yx::Check(); }

int32_t CYxDirComm::CreateSocket(uint16_t socketId, const char *socketName,
                                 CommEventCallback callback) {
  return yx::CreateSocket(socketId, socketName, callback);
}

int32_t CYxDirComm::SendRequest(const char *dirName, const char *peerName,
                                int32_t mode, uint16_t kind, const void *data,
                                int32_t length) {
  return yx::SendRequest(dirName, peerName, mode, kind, data, length);
}

int32_t CYxDirComm::SendRequestBlocking(void *parentWindow, const char *dirName,
                                        const char *peerName, int32_t mode,
                                        uint16_t kind, const void *data,
                                        int32_t length, void *responseBuffer,
                                        int32_t responseSize,
                                        int32_t *responseLength) {
  return yx::SendRequestBlocking(parentWindow, dirName, peerName, mode, kind, data,
                                 length, responseBuffer, responseSize,
                                 responseLength);
}

int32_t CYxDirComm::SendAnswerPart(const char *dirName, const char *peerName,
                                   int32_t requestId, uint16_t kind,
                                   const void *data, int32_t length,
                                   int32_t lastPart) {
  return yx::SendAnswerPart(dirName, peerName, requestId, kind, data, length,
                            lastPart);
}

int32_t CYxDirComm::SendAnswer(const char *dirName, const char *peerName,
                               int32_t requestId, uint16_t kind,
                               const void *data, int32_t length) {
  return SendAnswerPart(dirName, peerName, requestId, kind, data, length, 1);
}

int32_t CYxDirComm::IsRequestPending(int32_t requestId) {
  return yx::IsRequestPending(requestId);
}

const char *CYxDirComm::GetSocketName() { return SocketName(); }

int32_t CYxDirComm::IsInCallback() { return yx::IsInCallback(); }

void CYxDirComm::CancelAllRequests(const char *peerName) {
  yx::CancelAllRequests(peerName);
}

void CYxDirComm::CommDirCleanup() { yx::CommDirCleanup(); }

void CYxDirComm::SetCCDir(const char *ccDirValue) { EnableCarbonCopies(ccDirValue); }

CYxDirComm *CreateCommunicator(const char *config) try {
  std::string commDir = GetConfigValue(config, "CommDir");
  int32_t asyncTimeout = ParseDecimal(GetConfigValue(config, "AsyncRequestTimeout"));
  int32_t scanTime = ParseDecimal(GetConfigValue(config, "MessageScanTime"));
  int32_t blockingScanTime = ParseDecimal(GetConfigValue(config, "BlockingMessageScanTime"));
  int32_t blockingTimeout = ParseDecimal(GetConfigValue(config, "BlockingRequestTimeout"));
  std::string ccDir = GetConfigValue(config, "CCDir");
  SetWakeOnChange(GetConfigValue(config, "WakeOnChange"));
  SetMessagesPerScan(GetConfigValue(config, "MessagesPerScan"));
  SetWaitForMailbox(GetConfigValue(config, "WaitForMailbox"));
  auto *comm = new (std::nothrow) CYxDirComm(commDir.c_str(), asyncTimeout, scanTime,
                                             blockingScanTime, blockingTimeout);
  if (!comm) return nullptr;
  if (!DirTableExists()) {
    delete comm;  // without a table no directory could ever be named
    return nullptr;
  }
  if (!ccDir.empty()) comm->SetCCDir(ccDir.c_str());
  SetFirstRequestId(GetConfigValue(config, "FirstRequestId"));
  WatchTableChanged();  // a new main directory, an empty table
  return comm;
} catch (...) {
  return nullptr;  // no exception crosses the library's boundary
}

}  // namespace yx
