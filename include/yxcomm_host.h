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

/* A descriptor of the host's that the calling thread's loop waits on beside
 * its timers: while `fd` is readable (or hung up), the loop runs
 * proc(fd, context) as it runs a timer, from YxHostRun, YxHostRunFor and the
 * library's own waits; the procedure reads what is there, or it runs again
 * at once. The loop then sleeps until a timer is due or a descriptor is
 * readable, so a host that waits for its signals through a self-pipe its
 * handler writes to (write(2) is safe there) needs no timer to look for
 * them. Calling it again for the same fd replaces the procedure; a NULL proc
 * stops waiting on it. At most 8 per thread. 1 on success, 0 when full or
 * fd is negative. */
typedef void(YXAPI *YxHostFdProc)(int32_t fd, void *context);
YXCOMM_EXPORT int32_t YXAPI YxHostWaitOnFd(int32_t fd, YxHostFdProc proc, void *context);

/* How changes in a communication directory (its path as YxCommGetCommDir
 * gives it) reach the calling thread's loop, with WakeOnChange=1: */
#define YX_WATCH_OFF 0     /* no change wake runs here (WakeOnChange=0, no socket) */
#define YX_WATCH_HELD 1    /* its changes wake the loop at once */
#define YX_WATCH_LIMIT 2   /* polled: a limit of the system (inotify's instances or watches) */
#define YX_WATCH_UNTOLD 3  /* polled: its file system tells no changes made elsewhere */
#define YX_WATCH_FAILED 4  /* polled: it could not be watched (gone, no access) */
#define YX_WATCH_UNKNOWN 5 /* not a directory of the socket's */
/* The state now; a watch that fails is tried again at every scan timer
 * cycle, so the answer can change from one cycle to the next. What a
 * directory's file system tells is asked once: YX_WATCH_UNTOLD stays until
 * a move there finds that file system changed (a remount). */
YXCOMM_EXPORT int32_t YXAPI YxHostWatchState(const char *dirPath);

/* The library's tick count in milliseconds (wrapping). Starts from the
 * value of the environment variable YXCOMM_TICK_START when it is set at
 * the first use in a process. */
YXCOMM_EXPORT uint32_t YXAPI YxHostTickCount(void);

/* 1 when a file of this name is in its directory now, 0 when not, -1 when
 * that cannot be told. Asked where the answer is fresh: a network client's
 * mount may answer lookups (access, stat) from a cache, so that a file
 * another machine removed is still found there for a while; there the name
 * is looked for in a listing of the directory. For a host that waits for
 * its peer to take a file away, as an answer's next part waits for the
 * claim of the one before. */
YXCOMM_EXPORT int32_t YXAPI YxHostNameListed(const char *path);

/* Where the directory probe of YxCommCheck stopped, and why. */
typedef struct YxProbeReport {
  /* 0 every directory passed; 1 creating, 2 renaming, 3 deleting the test
   * file failed. */
  int32_t step;
  /* The number the probe gives for that step: for the create, the
   * system's own code (on Linux the errno value, on Windows the system
   * error code); for the rename and the delete, the errno value. */
  int32_t detail;
  /* The failure's errno value, the same on every system (strerror names
   * it); 0 when every directory passed. */
  int32_t cause;
  /* The directory that failed: its name ("" for the main directory) and
   * its path as the library holds it ("" when every directory passed). */
  char dirName[128];
  char dirPath[260];
} YxProbeReport;

/* The probe of YxCommCheck (create, rename and delete a test file in every
 * directory of `comm`, stopping at the first that fails), with what it
 * found in *report unless `report` is NULL. Returns what YxCommCheck
 * returns: 1 when every directory passed, else 0. A NULL `comm` returns 0
 * with `cause` EINVAL and nothing probed. */
YXCOMM_EXPORT int32_t YXAPI YxHostCheck(YXCOMM comm, YxProbeReport *report);
/* The same probe in one directory, which need not be one of a communicator's:
 * 1 when it passed, else 0, with *report filled as by YxHostCheck (dirName
 * "", and dirPath "" for a path too long to be one of the library's). */
YXCOMM_EXPORT int32_t YXAPI YxHostProbeDirectory(const char *dirPath, YxProbeReport *report);

/* A blocking request takes only a part that carries its own request id. A
 * part of another request found under its response name is dropped (copied
 * to CCDir like every part taken) and the wait goes on for the request's own
 * answer. 1 when the last YxCommSendRequestBlocking dropped such a part, with
 * the last one's request id in *requestId and its sender's name, terminated,
 * in senderName (17 bytes); 0 when it dropped none. Either pointer may be
 * NULL. */
YXCOMM_EXPORT int32_t YXAPI YxHostLastForeignPart(int32_t *requestId, char senderName[17]);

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
