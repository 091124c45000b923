// The SLB scan of one directory: every "*.slb" file of exactly ten
// characters that can be opened is copied and reported, and left in place.
#include <cstring>

#include "async/incoming.h"
#include "async/scan.h"
#include "async/socket.h"
#include "files/carbon.h"
#include "core/dirtable.h"
#include "platform/platform.h"
#include "yxcomm.h"

namespace yx {
namespace {
constexpr size_t kSlbNameLength = 10;  // six characters, then ".slb"
}  // namespace

void ScanSlbFiles(const char *dirNameArg, const char *dirPathArg) {
  if (!dirPathArg || !*dirPathArg) return;
  // Copies: a callback may replace the directory table these point into,
  // and the listing goes on after it.
  char dirPath[kPathSize];
  CopyBounded(dirPath, dirPathArg, sizeof dirPath);
  char dirNameCopy[kDirNameSize];
  if (dirNameArg) CopyBounded(dirNameCopy, dirNameArg, sizeof dirNameCopy);
  const char *dirName = dirNameArg ? dirNameCopy : nullptr;
  char pattern[kPathSize];
  if (!JoinPath(dirPath, "*.slb", pattern, sizeof pattern)) return;
  plat::FindEntry entry;
  plat::Find find = plat::FindFirst(pattern, &entry);
  if (!find) return;
  do {
    // A directory cannot be opened as a file where these names come from.
    if (entry.isDirectory || std::strlen(entry.name) != kSlbNameLength) continue;
    char path[kPathSize];
    if (!JoinPath(dirPath, entry.name, path, sizeof path)) continue;
    plat::File f = plat::OpenRead(path, plat::Share::DenyNone);
    if (f == plat::kNoFile) continue;  // held by its writer: tried again next time
    plat::Close(f);
    // The library reads none of it: its copy holds as much as a request's.
    MakeCarbonCopy(path, CopyKind::Slb, kSlbCopyLimit);

    char slbName[kSlbNameLength + 1];
    std::memcpy(slbName, entry.name, kSlbNameLength + 1);
    if (char *dot = std::strchr(slbName, '.')) *dot = '\0';

    CommEvent event{};
    event.socketName = "";
    event.requestId = 0;
    event.dirName = dirName;
    event.peerName = slbName;
    event.data = path;
    event.length = int32_t(std::strlen(path));
    event.lastPart = 1;
    // inSlbScan, set by the cycle, covers the whole scan.
    RaiseEvent(CE_SLB, event, Flag::None);
  } while (plat::FindNext(find, &entry));
  plat::FindClose(find);
}

}  // namespace yx
