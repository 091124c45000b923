// What the library found for hosts: where YxCommCheck's probe stopped and
// why, so that a host reports a failure without probing again by other
// means, and the foreign part a blocking request dropped.
#include <cerrno>
#include <cstring>

#include "blocking/blocking.h"
#include "core/dirtable.h"
#include "maintenance/maintenance.h"
#include "yxcomm_host.h"

namespace {

static_assert(sizeof(YxProbeReport::dirName) == yx::kDirNameSize, "a table name fits whole");
static_assert(sizeof(YxProbeReport::dirPath) == yx::kPathSize, "a table path fits whole");
static_assert(sizeof(yx::ForeignPart::senderName) == 17, "a sender's name fits whole");

int32_t Report(const yx::ProbeFinding &finding, YxProbeReport *report) {
  const int32_t passed = finding.result.status == 0 ? 1 : 0;
  if (report == nullptr) return passed;
  std::memset(report, 0, sizeof *report);
  report->step = finding.result.status;
  report->detail = finding.result.detail;
  report->cause = finding.cause;
  // The table refuses longer names and paths; a longer path given to
  // YxHostProbeDirectory is left out rather than cut into another's.
  if (finding.dirName != nullptr && std::strlen(finding.dirName) < sizeof report->dirName)
    std::memcpy(report->dirName, finding.dirName, std::strlen(finding.dirName) + 1);
  if (finding.dirPath != nullptr && std::strlen(finding.dirPath) < sizeof report->dirPath)
    std::memcpy(report->dirPath, finding.dirPath, std::strlen(finding.dirPath) + 1);
  return passed;
}

}  // namespace

extern "C" {

int32_t YXAPI YxHostCheck(YXCOMM comm, YxProbeReport *report) {
  if (comm == nullptr) {
    yx::ProbeFinding none{{0, 0}, EINVAL, nullptr, nullptr};
    Report(none, report);
    return 0;
  }
  return Report(yx::CheckFinding(), report);
}

int32_t YXAPI YxHostProbeDirectory(const char *dirPath, YxProbeReport *report) {
  yx::ProbeFinding finding{{0, 0}, 0, nullptr, dirPath};
  finding.result = yx::ProbeDirectory(dirPath, &finding.cause);
  if (finding.result.status == 0) finding.dirPath = nullptr;
  return Report(finding, report);
}

int32_t YXAPI YxHostLastForeignPart(int32_t *requestId, char senderName[17]) {
  yx::ForeignPart part{};
  if (!yx::LastForeignPart(&part)) return 0;
  if (requestId != nullptr) *requestId = part.requestId;
  if (senderName != nullptr) std::memcpy(senderName, part.senderName, sizeof part.senderName);
  return 1;
}

}  // extern "C"
