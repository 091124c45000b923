#include "files/carbon.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/paths.h"
#include "platform/platform.h"

namespace yx {
namespace {

// ---------------------------------------------------------------- state
// The carbon-copy directory and its three counters of copies made. Set by
// the configuration, counted on by every copy; all on the host's thread.
bool ccEnabled = false;
char ccDir[kPathSize];
uint32_t ccSeqReq, ccSeqSlb, ccSeqRsp;

// A copy's name adds 12 characters ("%08lx.req") to the directory.
constexpr size_t kMaxCcDirLength = sizeof ccDir - 1 - 12;

}  // namespace

bool EnableCarbonCopies(const char *ccDirValue) {
  size_t n = std::strlen(ccDirValue);
  bool endsInSep = n > 0 && plat::IsPathSep(ccDirValue[n - 1]);
  // A cut directory would put copies somewhere else: refuse the value.
  if (n == 0 || n + (endsInSep ? 0 : 1) > kMaxCcDirLength) return false;
  ccEnabled = true;
  std::memcpy(ccDir, ccDirValue, n + 1);
  if (!endsInSep) {
    ccDir[n] = plat::kPathSep;
    ccDir[n + 1] = '\0';
  }
  ccSeqReq = plat::GetTickCount();
  ccSeqSlb = plat::GetTickCount();
  ccSeqRsp = plat::GetTickCount();
  return true;
}

bool CarbonCopiesEnabled() { return ccEnabled; }

void MakeCarbonCopy(const char *sourcePath, CopyKind kind, uint32_t limit) {
  if (!ccEnabled) return;
  plat::File source = plat::OpenRead(sourcePath, plat::Share::DenyNone);
  if (source == plat::kNoFile) return;
  uint32_t *counter = kind == CopyKind::Request ? &ccSeqReq
                      : kind == CopyKind::Response ? &ccSeqRsp
                                                   : &ccSeqSlb;
  const char *extension = kind == CopyKind::Request ? "req"
                          : kind == CopyKind::Response ? "rsp"
                                                       : "slb";
  ++*counter;
  char copyPath[kPathSize];
  int n = std::snprintf(copyPath, sizeof copyPath, "%s%08lx.%s", ccDir,
                        static_cast<unsigned long>(*counter), extension);
  plat::File copy = (n > 0 && size_t(n) < sizeof copyPath) ? plat::Create(copyPath) : plat::kNoFile;
  if (copy == plat::kNoFile) {
    plat::Close(source);
    return;
  }
  uint8_t piece[4096];
  int32_t got;
  for (uint32_t left = limit; left > 0; left -= uint32_t(got)) {
    got = plat::Read(source, piece, left < sizeof piece ? left : uint32_t(sizeof piece));
    if (got <= 0) break;
    plat::Write(copy, piece, uint32_t(got));
  }
  plat::Close(copy);
  plat::Close(source);
}

}  // namespace yx
