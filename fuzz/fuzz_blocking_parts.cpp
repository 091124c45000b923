// The blocking request's part handling: any number of parts of any bytes,
// any buffer size, with and without a file fetch. Each part is put in place
// from the "no response" question, which is then answered with Retry, so
// the parts arrive one wait after the other. The caller's buffer is an
// exact heap block of size + 1: the zero behind the bytes must fit in it.
// The wait runs on a clock of the harness's own that a sleep moves on at
// once: the timer's schedule, the deadline and the question come as they
// would, without the milliseconds of real sleeping that dominated each input.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "async/scan.h"
#include "files/msgfile.h"
#include "platform/unix/syscalls.h"
#include "support.h"
#include "yxcomm_host.h"

namespace {

std::vector<std::string> parts;
size_t nextPart = 0;
bool patchIds = false;

// The monotonic clock the library reads; every other clock stays real.
uint64_t virtualNs = uint64_t(1) << 40;

int VirtualClock(clockid_t clock, struct timespec *ts) {
  if (clock != CLOCK_MONOTONIC) return yx::plat::unix_sys::RealSyscalls().clock_gettime(clock, ts);
  ts->tv_sec = time_t(virtualNs / 1000000000u);
  ts->tv_nsec = long(virtualNs % 1000000000u);
  return 0;
}

// A sleep is over as soon as it starts: the clock is where it would end.
int VirtualSleep(clockid_t clock, int flags, const struct timespec *request,
                 struct timespec *remain) {
  if (clock != CLOCK_MONOTONIC)
    return yx::plat::unix_sys::RealSyscalls().clock_nanosleep(clock, flags, request, remain);
  const uint64_t ns = uint64_t(request->tv_sec) * 1000000000u + uint64_t(request->tv_nsec);
  if (flags & TIMER_ABSTIME) {
    if (ns > virtualNs) virtualNs = ns;
  } else {
    virtualNs += ns;
  }
  if (remain) *remain = {};
  return 0;
}

int32_t YXAPI Answer(void *, const char *, const char *, uint32_t buttons) {
  if (buttons == YX_MB_OK) return YX_IDOK;
  if (nextPart >= parts.size()) return YX_IDCANCEL;
  const int32_t id = yx::BlockingRequestId();
  char name[yx::kNameFieldSize];
  yx::FormatResponseName(name, id);
  std::string part = parts[nextPart++];
  if (patchIds && part.size() >= 4) std::memcpy(&part[0], &id, 4);  // little-endian host
  yxfuzz::PutFile(name, reinterpret_cast<const uint8_t *>(part.data()), part.size());
  return YX_IDRETRY;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  yx::plat::unix_sys::Sys().clock_gettime = VirtualClock;
  yx::plat::unix_sys::Sys().clock_nanosleep = VirtualSleep;
  yxfuzz::Fixture &f = yxfuzz::Setup();
  YxHostSetPromptHandler(Answer, nullptr);
  const int32_t responseSize = int32_t((data[0] | data[1] << 8) % 20000);
  const bool fetch = data[2] & 1;
  patchIds = data[2] & 2;
  parts.clear();
  nextPart = 0;
  for (size_t at = 3; at + 2 <= size && parts.size() < 8;) {
    size_t n = data[at] | data[at + 1] << 8;
    at += 2;
    n = std::min(n, size - at);
    parts.emplace_back(reinterpret_cast<const char *>(data + at), n);
    at += n;
  }

  std::unique_ptr<uint8_t[]> buffer(new uint8_t[size_t(responseSize) + 1]);
  int32_t length = -1;
  static const char kFetch[] = "remote.dat\0local.out";
  const int32_t rc = fetch
      ? YxCommSendRequestBlocking(f.handle, nullptr, nullptr, "PEER", 0, RC_FILE_FETCH, kFetch,
                                  sizeof kFetch, buffer.get(), responseSize, &length)
      : YxCommSendRequestBlocking(f.handle, nullptr, nullptr, "PEER", 1, 5, "q", 1,
                                  buffer.get(), responseSize, &length);
  if (rc != 0 && rc != 1) __builtin_trap();
  if (length < 0 || length > responseSize) __builtin_trap();
  if (rc == 1 && buffer[size_t(length)] != 0) __builtin_trap();
  if (nextPart > parts.size()) __builtin_trap();

  YxCommCancelAllRequests(f.handle, "PEER");
  if (yx::BlockingRequestId() != 0) __builtin_trap();
  yxfuzz::Sweep();
  return 0;
}
