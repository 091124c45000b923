/* host DIR TARGET TEXT: sends TEXT to socket TARGET in directory DIR and
 * prints the answer. Exit status 0 when the whole answer arrived. */
#include <stdio.h>
#include <string.h>

#include "yxcomm_host.h"

static int done; /* 1: the final part arrived, 2: the request failed */

static void YXAPI OnEvent(int32_t kind, const CommEvent *e) {
  /* e and everything it points to live only until this returns */
  if (kind == CE_RESPONSE) {
    printf("answer part: code %d, %d bytes: %.*s\n", (int)e->code, (int)e->length,
           (int)e->length, (const char *)e->data);
    if (e->lastPart) done = 1;
  } else if (kind == CE_ERROR) {
    printf("error: %s\n", (const char *)e->data);
    done = 2;
  }
}

int main(int argc, char **argv) {
  char config[512];
  YXCOMM comm;
  int waited;

  if (argc != 4) return 2;
  snprintf(config, sizeof config, "CommDir=%s;MessageScanTime=50;AsyncRequestTimeout=5000",
           argv[1]);
  comm = YxCommCreate(0, config);
  if (!comm || !YxCommCreateSocket(comm, 1, "EXMPL", OnEvent)) return 1;
  if (YxCommSendRequest(comm, NULL, argv[2], 0, 7, argv[3], (int32_t)strlen(argv[3])) == 0)
    return 1;
  /* The scan timer runs only in here. The library gives up after
   * AsyncRequestTimeout; the bound is a second line of defence. */
  for (waited = 0; !done && waited < 10000; waited += 50) YxHostRunFor(50);
  YxCommDestroy(comm);
  return done == 1 ? 0 : 1;
}
