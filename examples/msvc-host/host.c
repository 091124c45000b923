/* host DIR TARGET TEXT: sends TEXT to socket TARGET in directory DIR and
 * prints the answer. Exit status 0 when the whole answer arrived.
 *
 * The Windows host of windows-host/ for Microsoft-style tools with nothing
 * but the zip: no C run-time and no Windows SDK (the few system functions
 * it calls are declared below), linked against the zip's .lib, which
 * carries the SAFESEH table that link.exe and lld-link require on x86:
 *   cl /I <zip>\include /GS- /Zl host.c /link /entry:HostEntry /subsystem:console
 *      /nodefaultlib <zip>\lib\YXCOMM32.lib kernel32.lib user32.lib
 * or through CMake (CMakeLists.txt beside this file). */
#include "yxcomm.h"

#define WINAPI_ __stdcall
__declspec(dllimport) void *WINAPI_ GetStdHandle(unsigned long which);
__declspec(dllimport) int WINAPI_ WriteFile(void *file, const void *data, unsigned long size,
                                             unsigned long *written, void *overlapped);
__declspec(dllimport) const char *WINAPI_ GetCommandLineA(void);
__declspec(dllimport) void WINAPI_ ExitProcess(unsigned int code);
__declspec(dllimport) int WINAPI_ PeekMessageA(void *msg, void *window, unsigned int first,
                                                unsigned int last, unsigned int remove);
__declspec(dllimport) int WINAPI_ TranslateMessage(const void *msg);
__declspec(dllimport) intptr_t WINAPI_ DispatchMessageA(const void *msg);
__declspec(dllimport) unsigned long WINAPI_ MsgWaitForMultipleObjects(
    unsigned long count, const void *handles, int waitAll, unsigned long ms, unsigned long mask);

#define STD_OUTPUT (unsigned long)-11
#define STD_ERROR (unsigned long)-12
#define QS_ALLINPUT_ 0x04FF

static int g_outcome = -1; /* -1 while waiting, then the exit status */

static int Length(const char *s) {
  int n = 0;
  while (s[n]) ++n;
  return n;
}

static void Write(unsigned long which, const char *text, int length) {
  unsigned long written;
  WriteFile(GetStdHandle(which), text, (unsigned long)length, &written, 0);
}

static void Print(unsigned long which, const char *text) { Write(which, text, Length(text)); }

static void PrintNumber(long n) {
  char digits[12];
  int i = 11;
  digits[i] = 0;
  if (n < 0) {
    Print(STD_OUTPUT, "-");
    n = -n;
  }
  do {
    digits[--i] = (char)('0' + n % 10);
    n /= 10;
  } while (n && i > 0);
  Print(STD_OUTPUT, digits + i);
}

/* e and everything it points to live only until this returns */
static void YXAPI OnEvent(int32_t kind, const CommEvent *e) {
  if (kind == CE_RESPONSE) {
    Print(STD_OUTPUT, "answer part: code ");
    PrintNumber(e->code);
    Print(STD_OUTPUT, ", ");
    PrintNumber(e->length);
    Print(STD_OUTPUT, " bytes: ");
    Write(STD_OUTPUT, (const char *)e->data, e->length);
    Print(STD_OUTPUT, "\n");
    if (e->lastPart) g_outcome = 0;
  } else if (kind == CE_ERROR) {
    Print(STD_OUTPUT, "error: ");
    Print(STD_OUTPUT, (const char *)e->data);
    Print(STD_OUTPUT, "\n");
    g_outcome = 1;
  }
}

/* The next argument of the command line into out (at most size - 1
 * characters, quotes removed); returns where the rest starts, 0 when
 * there is none. */
static const char *NextArgument(const char *p, char *out, int size) {
  int n = 0, quoted = 0;
  while (*p == ' ' || *p == '\t') ++p;
  if (!*p) return 0;
  for (; *p && (quoted || (*p != ' ' && *p != '\t')); ++p) {
    if (*p == '"')
      quoted = !quoted;
    else if (n < size - 1)
      out[n++] = *p;
  }
  out[n] = 0;
  return p;
}

static int Run(void) {
  static char program[260], dir[260], target[16], text[1024], config[400];
  const char *p = GetCommandLineA();
  const char *prefix = "CommDir=", *rest = ";MessageScanTime=50;AsyncRequestTimeout=5000";
  unsigned char msg[48]; /* a MSG, 28 bytes on x86 and 48 on x64 */
  YXCOMM comm;
  int n = 0, i;

  p = NextArgument(p, program, sizeof program);
  if (!p || !(p = NextArgument(p, dir, sizeof dir)) || !(p = NextArgument(p, target, sizeof target)) ||
      !(p = NextArgument(p, text, sizeof text)) || NextArgument(p, program, sizeof program)) {
    Print(STD_ERROR, "usage: host DIR TARGET TEXT\n");
    return 2;
  }
  for (i = 0; prefix[i]; ++i) config[n++] = prefix[i];
  for (i = 0; dir[i]; ++i) config[n++] = dir[i];
  for (i = 0; rest[i]; ++i) config[n++] = rest[i];
  config[n] = 0;

  comm = YxCommCreate(0, config);
  if (!comm) {
    Print(STD_ERROR, "cannot create the communicator\n");
    return 1;
  }
  /* The request is a file written into DIR: YxCommCheck tries a create, a
   * rename and a delete there before anything is sent. */
  if (!YxCommCheck(comm)) {
    Print(STD_ERROR, dir);
    Print(STD_ERROR, " is missing or cannot be written\n");
    YxCommDestroy(comm);
    return 1;
  }
  if (!YxCommCreateSocket(comm, 1, "MSHOST", OnEvent) ||
      YxCommSendRequest(comm, 0, target, 0, 7, text, Length(text)) == 0) {
    Print(STD_ERROR, "cannot open the socket or write the request\n");
    YxCommDestroy(comm);
    return 1;
  }
  /* The scan timer is a thread timer: its messages are dispatched here.
   * The library gives up after AsyncRequestTimeout with a CE_ERROR. */
  while (g_outcome < 0) {
    if (PeekMessageA(msg, 0, 0, 0, 1)) {
      TranslateMessage(msg);
      DispatchMessageA(msg);
    } else {
      MsgWaitForMultipleObjects(0, 0, 0, 100, QS_ALLINPUT_);
    }
  }
  YxCommDestroy(comm);
  return g_outcome;
}

void HostEntry(void) { ExitProcess((unsigned int)Run()); }
