/* Preloaded into a yxcomm under test: stands for a peer that takes a file
 * in (renames it away) in the moment between yxcomm's look at it and its
 * read, a race too narrow to hit on purpose otherwise. The first time the
 * program opens a file whose name is YXTEST_TAKE_ON_OPEN, that file is
 * removed just before the open, which then finds it gone. The functions are
 * exported by hand: the build hides symbols by default. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <stdlib.h>
#include <unistd.h>

static int g_taken = 0;

static void TakeIfNamed(const char *path) {
  const char *name = getenv("YXTEST_TAKE_ON_OPEN");
  if (g_taken || name == NULL || *name == '\0' || path == NULL) return;
  const char *slash = strrchr(path, '/');
  if (strcmp(slash ? slash + 1 : path, name) != 0) return;
  g_taken = 1;
  unlink(path);
}

static mode_t ModeOf(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

__attribute__((visibility("default"))) int open(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeOf(flags, ap);
  va_end(ap);
  TakeIfNamed(path);
  int (*real)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
  return real(path, flags, mode);
}

__attribute__((visibility("default"))) int open64(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeOf(flags, ap);
  va_end(ap);
  TakeIfNamed(path);
  int (*real)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open64");
  return real(path, flags, mode);
}

__attribute__((visibility("default"))) int openat(int dir, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeOf(flags, ap);
  va_end(ap);
  TakeIfNamed(path);
  int (*real)(int, const char *, int, ...) =
      (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, "openat");
  return real(dir, path, flags, mode);
}
