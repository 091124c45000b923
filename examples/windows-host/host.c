/* host DIR TARGET TEXT: sends TEXT to socket TARGET in directory DIR and
 * prints the answer. Exit status 0 when the whole answer arrived. */
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "yxcomm.h"

static void YXAPI OnEvent(int32_t kind, const CommEvent *e) {
  /* e and everything it points to live only until this returns */
  if (kind == CE_RESPONSE) {
    printf("answer part: code %d, %d bytes: %.*s\n", (int)e->code, (int)e->length,
           (int)e->length, (const char *)e->data);
    if (e->lastPart) PostQuitMessage(0);
  } else if (kind == CE_ERROR) {
    printf("error: %s\n", (const char *)e->data);
    PostQuitMessage(1);
  }
}

int main(int argc, char **argv) {
  char config[512];
  YXCOMM comm;
  MSG msg;

  if (argc != 4) return 2;
  snprintf(config, sizeof config, "CommDir=%s;MessageScanTime=50;AsyncRequestTimeout=5000",
           argv[1]);
  comm = YxCommCreate(0, config);
  if (!comm) {
    fprintf(stderr, "cannot create the communicator\n");
    return 1;
  }
  /* The request is a file written into DIR: where DIR is missing or cannot
   * be written, YxCommSendRequest fails (0). YxCommCheck tries a create, a
   * rename and a delete there first, and tells it before anything is sent. */
  if (!YxCommCheck(comm)) {
    fprintf(stderr, "%s is missing or cannot be written\n", argv[1]);
    YxCommDestroy(comm);
    return 1;
  }
  if (!YxCommCreateSocket(comm, 1, "EXMPL", OnEvent)) {
    fprintf(stderr, "cannot open socket EXMPL\n");
    YxCommDestroy(comm);
    return 1;
  }
  if (YxCommSendRequest(comm, NULL, argv[2], 0, 7, argv[3], (int32_t)strlen(argv[3])) == 0) {
    fprintf(stderr, "cannot write the request into %s\n", argv[1]);
    YxCommDestroy(comm);
    return 1;
  }
  /* The scan timer fires in here; the library gives up after
   * AsyncRequestTimeout with a CE_ERROR, which ends the loop. */
  while (GetMessage(&msg, NULL, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
  YxCommDestroy(comm);
  return (int)msg.wParam;
}
