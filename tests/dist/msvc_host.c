/* A host with no C run-time, as a Microsoft toolchain links it against the
 * shipped import library: compiled for the MSVC target, linked with the
 * .lib, its entry point its own. It takes the directory (a Windows path)
 * as its one argument, sends a request to its own socket there, answers it
 * from the callback and checks the answer that comes back, calling every
 * export once on the way. Exit status 0 when all went right; otherwise the
 * number of the step that failed, which it also prints. */
#include "yxcomm.h"

/* The few system functions it needs, declared here: there is no Windows
 * SDK on the build machine; kernel32.lib and user32.lib are made from
 * their names. */
#define WINAPI_ __stdcall
__declspec(dllimport) void *WINAPI_ GetStdHandle(unsigned long which);
__declspec(dllimport) int WINAPI_ WriteFile(void *file, const void *data, unsigned long size,
                                             unsigned long *written, void *overlapped);
__declspec(dllimport) const char *WINAPI_ GetCommandLineA(void);
__declspec(dllimport) unsigned long WINAPI_ GetTickCount(void);
__declspec(dllimport) void WINAPI_ Sleep(unsigned long ms);
__declspec(dllimport) void WINAPI_ ExitProcess(unsigned int code);
__declspec(dllimport) int WINAPI_ PeekMessageA(void *msg, void *window, unsigned int first,
                                                unsigned int last, unsigned int remove);
__declspec(dllimport) int WINAPI_ TranslateMessage(const void *msg);
__declspec(dllimport) intptr_t WINAPI_ DispatchMessageA(const void *msg);

static YXCOMM g_comm;
static int g_requests, g_answered, g_parts, g_errors, g_last;
static char g_body[32];
static int32_t g_bodyLength, g_code;

static int Length(const char *s) {
  int n = 0;
  while (s[n]) ++n;
  return n;
}

static int Same(const char *a, const char *b, int n) {
  for (int i = 0; i < n; ++i)
    if (a[i] != b[i]) return 0;
  return 1;
}

static void Print(const char *text) {
  unsigned long written;
  WriteFile(GetStdHandle((unsigned long)-11), text, (unsigned long)Length(text), &written, 0);
}

static void PrintNumber(int n) {
  char digits[12];
  int i = 11;
  digits[i] = 0;
  do digits[--i] = (char)('0' + n % 10); while ((n /= 10) > 0 && i > 0);
  Print(digits + i);
}

static void YXAPI OnEvent(int32_t kind, const CommEvent *e) {
  if (kind == CE_REQUEST) {
    ++g_requests;
    /* Answered from inside the callback, to the requester's socket. */
    g_answered = YxCommSendAnswer(g_comm, e->dirName, e->peerName, e->requestId, 7, "pong", 4);
  } else if (kind == CE_RESPONSE) {
    ++g_parts;
    g_code = e->code;
    g_last = e->lastPart != 0;
    g_bodyLength = e->length;
    for (int i = 0; i < e->length && i < (int)sizeof g_body; ++i)
      g_body[i] = ((const char *)e->data)[i];
  } else if (kind == CE_ERROR) {
    ++g_errors;
  }
}

/* The argument after the program's name (quoted or not). */
static const char *Argument(char *buffer, int size) {
  const char *p = GetCommandLineA();
  char end = ' ';
  int n = 0;
  if (*p == '"') {
    ++p;
    while (*p && *p != '"') ++p;
    if (*p) ++p;
  } else {
    while (*p && *p != ' ') ++p;
  }
  while (*p == ' ') ++p;
  if (*p == '"') end = *p++;
  while (*p && *p != end && n < size - 1) buffer[n++] = *p++;
  buffer[n] = 0;
  return buffer;
}

static int Fail(int step, const char *what) {
  Print("msvc_host: step ");
  PrintNumber(step);
  Print(" failed: ");
  Print(what);
  Print("\n");
  return step;
}

static int Run(void) {
  static char dir[260], config[400], name[8], found[260];
  static unsigned char msg[64]; /* room for a MSG on either architecture */
  /* Every export is imported through the .lib, also those only referred to. */
  static void *volatile unused[] = {(void *)&YxCommSendAnswerPart, (void *)&YxCommSendRequestBlocking};
  const char *prefix = "CommDir=", *rest = ";MessageScanTime=20;AsyncRequestTimeout=10000";
  int n = 0;
  int32_t id;
  unsigned long start;

  (void)unused;
  Argument(dir, sizeof dir);
  if (!dir[0]) return Fail(1, "no directory given");
  for (const char *p = prefix; *p; ++p) config[n++] = *p;
  for (const char *p = dir; *p; ++p) config[n++] = *p;
  for (const char *p = rest; *p; ++p) config[n++] = *p;
  config[n] = 0;

  g_comm = YxCommCreate(0, config);
  if (!g_comm) return Fail(2, "YxCommCreate");
  if (YxCommCheck(g_comm) != 1) return Fail(3, "YxCommCheck");
  if (YxCommCreateSocket(g_comm, 1, "MSVC", OnEvent) != 1) return Fail(4, "YxCommCreateSocket");
  if (YxCommGetSocketName(g_comm, name, sizeof name) != 1 || !Same(name, "MSVC", 5))
    return Fail(5, "YxCommGetSocketName");
  if (YxCommAddCommDir(g_comm, "SECOND", dir) != 1) return Fail(6, "YxCommAddCommDir");
  if (YxCommGetCommDir(g_comm, "SECOND", found, sizeof found) != 1 ||
      !Same(found, dir, Length(dir) + 1))
    return Fail(7, "YxCommGetCommDir");
  if (YxCommIsInCallback(g_comm) != 0) return Fail(8, "YxCommIsInCallback");

  id = YxCommSendRequest(g_comm, 0, "MSVC", 0, 7, "ping", 4);
  if (id < 1) return Fail(9, "YxCommSendRequest");
  if (YxCommIsRequestPending(g_comm, id) != 1) return Fail(10, "YxCommIsRequestPending");
  /* The scan timer runs while the thread's messages are dispatched. */
  start = GetTickCount();
  while (!g_last && !g_errors && GetTickCount() - start < 20000) {
    while (PeekMessageA(msg, 0, 0, 0, 1)) {
      TranslateMessage(msg);
      DispatchMessageA(msg);
    }
    Sleep(5);
  }
  if (g_requests != 1 || g_answered != 1) return Fail(11, "the request was not taken in and answered");
  if (g_errors || g_parts != 1 || !g_last || g_code != 7 || g_bodyLength != 4 ||
      !Same(g_body, "pong", 4))
    return Fail(12, "the answer did not come back whole");
  if (YxCommIsRequestPending(g_comm, id) != 0) return Fail(13, "the request is still pending");
  YxCommCancelAllRequests(g_comm, "NOBODY");
  YxCommCommDirCleanup(g_comm);
  YxCommDestroy(g_comm);
  Print("msvc_host: every export called, the answer came back\n");
  return 0;
}

void __stdcall HostEntry(void) { ExitProcess((unsigned int)Run()); }
