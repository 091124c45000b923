/*
 * Keeps one communicator and one socket on a temporary directory for the whole process. Setup
 * builds them on the first call, and PutFile and Sweep go through it, so either may come first.
 * Events arrive in Check, which traps on a malformed one and otherwise updates the shared counts.
 * These are never reset, so a harness must copy them before an input and compare afterwards.
 */
#include "support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace yxfuzz {
namespace {

Seen seen;

// Every text an event carries must be terminated within its own field, and
// the data must be readable for its length plus the zero behind it.
void YXAPI Check(int32_t kind, const CommEvent *e) {
  if (!e || !e->socketName || !e->peerName) __builtin_trap();
  // A result of 7 means no zero within the field: six characters plus terminator is the limit. The
  // next two checks work alike.
  if (strnlen(e->socketName, 7) > 6) __builtin_trap();
  if (strnlen(e->peerName, 17) > 16) __builtin_trap();
  if (e->dirName && strnlen(e->dirName, 260) > 259) __builtin_trap();
  if (e->length < 0) __builtin_trap();
  if (kind == CE_REQUEST || kind == CE_RESPONSE) {
    if (kind == CE_REQUEST && e->length > 4096) __builtin_trap();
    // The volatile reads can't be optimised away, so a memory checker sees each byte touched.
    const volatile uint8_t *d = static_cast<const uint8_t *>(e->data);
    unsigned sum = 0;
    for (int32_t i = 0; i < e->length; ++i) sum += d[i];
    if (d[e->length] != 0) __builtin_trap();
    (void)sum;
  }
  if (kind == CE_REQUEST) {
    ++seen.requests;
    seen.lastRequestId = e->requestId;
  } else if (kind == CE_RESPONSE) {
    ++seen.responses;
    seen.lastPart = e->lastPart;
  } else if (kind == CE_ERROR) {
    ++seen.errors;
  }
}

void RemoveAllIn(const std::string &dir) {
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      unlink((dir + "/" + e->d_name).c_str());
    }
    closedir(d);
  }
}

}  // namespace

Seen &Events() { return seen; }

Fixture &Setup() {
  static Fixture f;
  if (f.handle) return f;
  char pattern[] = "/tmp/yxfuzz-XXXXXX";
  if (!mkdtemp(pattern)) __builtin_trap();
  f.outer = pattern;
  f.comm = f.outer + "/comm";
  if (mkdir(f.comm.c_str(), 0700) != 0) __builtin_trap();
  // The long asynchronous timeout lets a request stay pending across inputs.
  std::string config = "CommDir=" + f.comm + ";AsyncRequestTimeout=600000;BlockingRequestTimeout=1;BlockingMessageScanTime=1";
  f.handle = YxCommCreate(0, config.c_str());
  if (!f.handle) __builtin_trap();
  if (YxCommCreateSocket(f.handle, 7, "FUZZ", Check) != 1) __builtin_trap();
  // The directory goes when the fuzzing process ends.
  static std::string outer = f.outer;
  // atexit takes a plain function pointer, so the lambda can't capture and uses the static copy.
  // rmdir needs an empty directory, hence files first, then comm, then outer.
  std::atexit([] {
    RemoveAllIn(outer + "/comm");
    rmdir((outer + "/comm").c_str());
    rmdir(outer.c_str());
  });
  return f;
}

void PutFile(const std::string &name, const uint8_t *bytes, size_t size) {
  std::string path = Setup().comm + "/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) __builtin_trap();
  size_t done = 0;
  // write may take fewer bytes than asked. With size 0 the loop is skipped and an empty file
  // remains.
  while (done < size) {
    ssize_t n = write(fd, bytes + done, size - done);
    if (n <= 0) __builtin_trap();
    done += size_t(n);
  }
  close(fd);
}

void Sweep() {
  Fixture &f = Setup();
  RemoveAllIn(f.comm);
  if (DIR *d = opendir(f.outer.c_str())) {
    while (struct dirent *e = readdir(d)) {
      // A file written as "../x" from comm lands here and is reported by name before the trap.
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..") ||
          !std::strcmp(e->d_name, "comm"))
        continue;
      std::fprintf(stderr, "written outside the directory: %s\n", e->d_name);
      __builtin_trap();
    }
    closedir(d);
  }
}

}  // namespace yxfuzz
