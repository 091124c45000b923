/*
 * The message loop of a platform that has none of its own (Linux).
 *
 * Timers belong to the thread that set them and run only while that thread
 * is inside YxHostRun/YxHostRunFor, inside a blocking request, or inside the
 * waits of a send or an answer. Not available on Windows, where the host's
 * own message loop drives the library.
 */
#ifndef YXCOMM_HOST_H
#define YXCOMM_HOST_H

#include "yxcomm.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void(YXAPI *YxHostTimerProc)(uint32_t timerId, void *context);

/* A periodic timer on the calling thread; 0 on failure. */
YXCOMM_EXPORT uint32_t YXAPI YxHostSetTimer(uint32_t periodMs, YxHostTimerProc proc,
                                            void *context);
/* 1 when the timer was stopped. */
YXCOMM_EXPORT int32_t YXAPI YxHostKillTimer(uint32_t timerId);

/* Dispatches the calling thread's due timers and messages for that long,
 * sleeping in between; 0 runs one pass over what is due now. Returns 0 when
 * it stopped early because a quit was requested (the request is consumed),
 * else 1. */
YXCOMM_EXPORT int32_t YXAPI YxHostRunFor(uint32_t milliseconds);
/* Waits up to that long for something to dispatch (a due timer, a change
 * notice, a posted wake) and returns after the first pass that dispatched
 * anything, or when the time is up: a host with work of its own between
 * turns does it as soon as the library has moved. Returns 0 when it stopped
 * because a quit was requested (the request is consumed), else 1. */
YXCOMM_EXPORT int32_t YXAPI YxHostRunOnce(uint32_t maxMilliseconds);
/* Dispatches until YxHostQuit; returns the code passed to it. */
YXCOMM_EXPORT int32_t YXAPI YxHostRun(void);
/* Ends the innermost running loop of the calling thread. */
YXCOMM_EXPORT void YXAPI YxHostQuit(int32_t exitCode);

/* The library's tick count in milliseconds (wrapping). Starts from the
 * value of the environment variable YXCOMM_TICK_START when it is set at
 * the first use in a process. */
YXCOMM_EXPORT uint32_t YXAPI YxHostTickCount(void);

#define YX_MB_OK 0
#define YX_MB_RETRYCANCEL 5
#define YX_IDOK 1
#define YX_IDCANCEL 2
#define YX_IDRETRY 4

/* Called where Windows shows a message box. May run the loop itself. */
typedef int32_t(YXAPI *YxPromptHandler)(void *context, const char *text,
                                        const char *caption, uint32_t buttons);
/* NULL restores the default: the text goes to standard error, and the answer
 * is YX_IDOK for an OK box and YX_IDCANCEL for Retry/Cancel. */
YXCOMM_EXPORT void YXAPI YxHostSetPromptHandler(YxPromptHandler handler,
                                                void *context);

#ifdef __cplusplus
}
#endif

#endif /* YXCOMM_HOST_H */
