/* Preloaded into a peer under test: every move onto a name that ends in
 * YXTEST_MOVE_SUFFIX is made, and then reported failed with the error
 * number YXTEST_MOVE_ERROR, as a network client may report a move it made;
 * a move that fails really fails as it did. The first YXTEST_MOVE_AFTER
 * of those moves (0 unless set) are reported as made, so that the process
 * learns its directory's way first. Each false report appends a
 * line to the file YXTEST_MOVE_LOG. YXTEST_MOVE_WAY stands for a file
 * system that offers less: "link" refuses renameat2's flags (EINVAL),
 * "reserve" refuses hard links too (EPERM). Exported by hand: the build
 * hides symbols by default. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int Targeted(const char *to) {
  const char *suffix = getenv("YXTEST_MOVE_SUFFIX");
  if (suffix == NULL || *suffix == '\0' || to == NULL) return 0;
  size_t n = strlen(to), s = strlen(suffix);
  return n >= s && strcmp(to + n - s, suffix) == 0;
}

static int WayIs(const char *way) {
  const char *set = getenv("YXTEST_MOVE_WAY");
  return set != NULL && strcmp(set, way) == 0;
}

/* The real result, or the false report of a move made. */
static int Reported(int real, const char *call, const char *to) {
  if (real != 0 || !Targeted(to)) return real;
  static int made;
  const char *after = getenv("YXTEST_MOVE_AFTER");
  if (__atomic_add_fetch(&made, 1, __ATOMIC_SEQ_CST) <= (after != NULL ? atoi(after) : 0))
    return real;
  const char *log = getenv("YXTEST_MOVE_LOG");
  if (log != NULL) {
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      char line[4200];
      int n = snprintf(line, sizeof line, "%s %s\n", call, to);
      if (n > 0) (void)!write(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
      close(fd);
    }
  }
  const char *error = getenv("YXTEST_MOVE_ERROR");
  errno = error != NULL ? atoi(error) : EIO;
  return -1;
}

__attribute__((visibility("default"))) int renameat2(int fromDir, const char *from, int toDir,
                                                     const char *to, unsigned int flags) {
  if (flags != 0 && (WayIs("link") || WayIs("reserve"))) {
    errno = EINVAL;
    return -1;
  }
  int (*real)(int, const char *, int, const char *, unsigned int) =
      (int (*)(int, const char *, int, const char *, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  return Reported(real(fromDir, from, toDir, to, flags), "renameat2", to);
}

__attribute__((visibility("default"))) int rename(const char *from, const char *to) {
  int (*real)(const char *, const char *) =
      (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
  return Reported(real(from, to), "rename", to);
}

__attribute__((visibility("default"))) int link(const char *from, const char *to) {
  if (WayIs("reserve")) {
    errno = EPERM;
    return -1;
  }
  int (*real)(const char *, const char *) =
      (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "link");
  return Reported(real(from, to), "link", to);
}
