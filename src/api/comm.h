// The communicator object behind the handle. It carries no data: every
// handle is a key to the same per-process state.
#pragma once

#include <cstdint>

#include "maintenance/maintenance.h"
#include "yxcomm.h"

namespace yx {

// Puts one object interface in front of the library's free functions: CYxComm names the operations
// and CYxDirComm forwards them to functions in this namespace. Constructing a CYxDirComm applies
// its settings to state that other handles share, and counts the handle. Sends, answers and
// queries then work on that shared state, whichever handle they come through. Deleting the last
// handle stops the scan timer and removes the process's own leftover files.
class CYxComm {
 public:
  virtual ~CYxComm() {}
  virtual ProbeResult Check() = 0;
  virtual int32_t CreateSocket(uint16_t socketId, const char *socketName,
                               CommEventCallback callback) = 0;
  virtual int32_t SendRequest(const char *dirName, const char *peerName,
                              int32_t mode, uint16_t kind, const void *data,
                              int32_t length) = 0;
  virtual int32_t SendRequestBlocking(void *parentWindow, const char *dirName,
                                      const char *peerName, int32_t mode,
                                      uint16_t kind, const void *data,
                                      int32_t length, void *responseBuffer,
                                      int32_t responseSize,
                                      int32_t *responseLength) = 0;
  // Returns 0 unless requestId names a request taken in and not yet finished. Parts share one file
  // name, so a part waits until the previous one is claimed, and callbacks may run meanwhile. A
  // length of 0 writes no file, but a nonzero lastPart still closes the request.
  virtual int32_t SendAnswerPart(const char *dirName, const char *peerName,
                                 int32_t requestId, uint16_t kind,
                                 const void *data, int32_t length,
                                 int32_t lastPart) = 0;
  virtual int32_t SendAnswer(const char *dirName, const char *peerName,
                             int32_t requestId, uint16_t kind, const void *data,
                             int32_t length) = 0;
  virtual int32_t IsRequestPending(int32_t requestId) = 0;
  virtual const char *GetSocketName() = 0;
  virtual int32_t IsInCallback() = 0;
  virtual void CancelAllRequests(const char *peerName) = 0;
};

class CYxDirComm : public CYxComm {
 public:
  CYxDirComm(const char *commDir, int32_t asyncRequestTimeout,
             int32_t messageScanTime, int32_t blockingMessageScanTime,
             int32_t blockingRequestTimeout);
  // With two handles alive, the first deletion only lowers the count; the second stops the timer.
  ~CYxDirComm() override;

  ProbeResult Check() override;
  int32_t CreateSocket(uint16_t socketId, const char *socketName,
                       CommEventCallback callback) override;
  int32_t SendRequest(const char *dirName, const char *peerName, int32_t mode,
                      uint16_t kind, const void *data, int32_t length) override;
  int32_t SendRequestBlocking(void *parentWindow, const char *dirName,
                              const char *peerName, int32_t mode, uint16_t kind,
                              const void *data, int32_t length,
                              void *responseBuffer, int32_t responseSize,
                              int32_t *responseLength) override;
  int32_t SendAnswerPart(const char *dirName, const char *peerName,
                         int32_t requestId, uint16_t kind, const void *data,
                         int32_t length, int32_t lastPart) override;
  int32_t SendAnswer(const char *dirName, const char *peerName,
                     int32_t requestId, uint16_t kind, const void *data,
                     int32_t length) override;
  int32_t IsRequestPending(int32_t requestId) override;
  const char *GetSocketName() override;
  int32_t IsInCallback() override;
  void CancelAllRequests(const char *peerName) override;
  // Not part of CYxComm, so a caller needs a CYxDirComm pointer to reach it.
  virtual void CommDirCleanup();

  // CreateCommunicator calls this only for a non-empty CCDir, once the object exists.
  void SetCCDir(const char *ccDirValue);
};

// YxCommCreate without the export's calling convention.
CYxDirComm *CreateCommunicator(const char *config);

}  // namespace yx
