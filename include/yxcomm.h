/*
 * yxcomm32: requests and answers between programs over a shared directory.
 *
 * A host creates a communicator from a configuration string, names further
 * communication directories, opens a socket with a callback, and from then
 * on receives every request, answer, error and SLB file through that
 * callback while its thread's message loop runs.
 */
#ifndef YXCOMM_H
#define YXCOMM_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define YXAPI __stdcall
#else
#define YXAPI
#endif

#if defined(_WIN32)
#define YXCOMM_EXPORT
#else
#define YXCOMM_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The communicator handle returned by YxCommCreate. */
typedef struct YxCommHandle_ *YXCOMM;

/* Event kinds passed to the callback. */
#define CE_REQUEST 0
#define CE_RESPONSE 1
#define CE_ERROR 2
#define CE_SLB 3
#define CE_IDLE 4

/* Request kinds that ask for a file transfer (with mode 0). */
#define RC_FILE_FETCH 17
#define RC_FILE_SEND 18

/* What the callback receives. Every pointer is valid only until the
 * callback returns: copy what you keep. */
typedef struct CommEvent {
  uint32_t socketId;      /* own socket id, or 0 */
  const char *socketName; /* own socket name, or "" */
  int32_t requestId;      /* request concerned, or 0 */
  const char *dirName;    /* directory concerned; NULL: the main directory */
  const char *peerName;   /* the other side's socket name; SLB: file name */
  int32_t code;           /* message code; -1 for a scan error */
  const void *data;       /* body (followed by a zero byte), error text or path */
  int32_t length;         /* bytes at data */
  uint32_t lastPart;      /* nonzero: nothing more comes for this request */
} CommEvent;

typedef void(YXAPI *CommEventCallback)(int32_t kind, const CommEvent *event);

YXCOMM_EXPORT YXCOMM YXAPI YxCommCreate(int32_t reserved, const char *config);
YXCOMM_EXPORT void YXAPI YxCommDestroy(YXCOMM comm);
YXCOMM_EXPORT int32_t YXAPI YxCommCheck(YXCOMM comm);
YXCOMM_EXPORT int32_t YXAPI YxCommCreateSocket(YXCOMM comm, uint32_t socketId,
                                               const char *socketName,
                                               CommEventCallback callback);
YXCOMM_EXPORT int32_t YXAPI YxCommSendRequest(YXCOMM comm, const char *dirName,
                                              const char *peerName, int32_t mode,
                                              uint32_t kind, const void *data,
                                              int32_t length);
YXCOMM_EXPORT int32_t YXAPI YxCommSendRequestBlocking(
    YXCOMM comm, void *parentWindow, const char *dirName, const char *peerName,
    int32_t mode, uint32_t kind, const void *data, int32_t length,
    void *responseBuffer, int32_t responseSize, int32_t *responseLength);
YXCOMM_EXPORT int32_t YXAPI YxCommSendAnswerPart(YXCOMM comm, const char *dirName,
                                                 const char *peerName,
                                                 int32_t requestId, uint32_t kind,
                                                 const void *data, int32_t length,
                                                 int32_t lastPart);
YXCOMM_EXPORT int32_t YXAPI YxCommSendAnswer(YXCOMM comm, const char *dirName,
                                             const char *peerName,
                                             int32_t requestId, uint32_t kind,
                                             const void *data, int32_t length);
YXCOMM_EXPORT int32_t YXAPI YxCommIsRequestPending(YXCOMM comm, int32_t requestId);
YXCOMM_EXPORT int32_t YXAPI YxCommGetSocketName(YXCOMM comm, char *buffer,
                                                int32_t size);
YXCOMM_EXPORT int32_t YXAPI YxCommIsInCallback(YXCOMM comm);
YXCOMM_EXPORT void YXAPI YxCommCancelAllRequests(YXCOMM comm,
                                                 const char *peerName);
YXCOMM_EXPORT void YXAPI YxCommCommDirCleanup(YXCOMM comm);
YXCOMM_EXPORT int32_t YXAPI YxCommAddCommDir(YXCOMM comm, const char *dirName,
                                             const char *dirPath);
YXCOMM_EXPORT int32_t YXAPI YxCommGetCommDir(YXCOMM comm, const char *dirName,
                                             char *buffer, int32_t size);

#ifdef __cplusplus
}
#endif

#endif /* YXCOMM_H */
