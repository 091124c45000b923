/* Preloaded into a yxcomm under test: stands for a system whose inotify
 * limits are reached, without reaching them for every other process of the
 * user (its two functions are exported by hand: the build hides symbols by
 * default). While the file named by YXTEST_INOTIFY_GATE exists, every
 * inotify_add_watch fails with ENOSPC (the watches are used up); when the
 * file holds "init", inotify_init1 fails with EMFILE (no instances left). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int GateState(void) {
  const char *path = getenv("YXTEST_INOTIFY_GATE");
  if (path == NULL || *path == '\0') return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[8] = {0};
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  return n >= 4 && memcmp(text, "init", 4) == 0 ? 2 : 1;
}

__attribute__((visibility("default"))) int inotify_init1(int flags) {
  if (GateState() == 2) {
    errno = EMFILE;
    return -1;
  }
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "inotify_init1");
  return real(flags);
}

__attribute__((visibility("default"))) int inotify_add_watch(int fd, const char *path, uint32_t mask) {
  if (GateState() != 0) {
    errno = ENOSPC;
    return -1;
  }
  int (*real)(int, const char *, uint32_t) =
      (int (*)(int, const char *, uint32_t))dlsym(RTLD_NEXT, "inotify_add_watch");
  return real(fd, path, mask);
}
