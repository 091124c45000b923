/*
 * The smallest useful host on Linux: sends one request and prints its answer.
 *
 *   host DIR TARGET TEXT
 *
 * DIR is the communication directory, TARGET the socket to ask (for instance
 * a "yxcomm serve DIR" running beside it), TEXT the body. Exit status 0 when
 * the whole answer arrived, 1 otherwise.
 */
#include <stdio.h>
#include <string.h>

#include "yxcomm_host.h"

static int finished = 0; /* 1: the final part arrived, 2: an error */

static void YXAPI OnEvent(int32_t kind, const CommEvent *event) {
  /* The event and what it points to are valid only during this call. */
  if (kind == CE_RESPONSE) {
    printf("answer part: code %d, %d bytes: %.*s\n", (int)event->code, (int)event->length,
           (int)event->length, (const char *)event->data);
    if (event->lastPart) finished = 1;
  } else if (kind == CE_ERROR) {
    printf("error: %s\n", (const char *)event->data);
    finished = 2;
  }
}

int main(int argc, char **argv) {
  char config[512];
  YXCOMM comm;
  int32_t id;
  int waited;

  if (argc != 4) {
    fprintf(stderr, "usage: host DIR TARGET TEXT\n");
    return 1;
  }
  snprintf(config, sizeof config,
           "CommDir=%s;MessageScanTime=50;AsyncRequestTimeout=5000", argv[1]);
  comm = YxCommCreate(0, config);
  if (!comm || !YxCommCreateSocket(comm, 1, "EXMPL", OnEvent)) {
    fprintf(stderr, "cannot open the socket\n");
    return 1;
  }
  id = YxCommSendRequest(comm, NULL, argv[2], 0, 7, argv[3], (int32_t)strlen(argv[3]));
  if (id == 0) {
    fprintf(stderr, "cannot send the request\n");
    YxCommDestroy(comm);
    return 1;
  }
  /* The library works only while the loop runs: it scans on a timer. The
   * library itself gives up after AsyncRequestTimeout; this bound is a
   * second line against waiting for ever. */
  for (waited = 0; !finished && waited < 10000; waited += 50) YxHostRunFor(50);
  YxCommDestroy(comm);
  return finished == 1 ? 0 : 1;
}
