#include <cctype>
#include <cstring>

#include "core/dirtable.h"
#include "core/settings.h"
#include "platform/platform.h"

namespace yx {
namespace {
// ---------------------------------------------------------------- state
// The process's settings. Written by ApplyConfiguration (YxCommCreate) and
// the FirstRequestId, WakeOnChange, MessagesPerScan and WaitForMailbox
// setters it calls, read by every room through GetSettings; all on the
// host's thread, so nothing is locked.
Settings settings;
}

const Settings &GetSettings() { return settings; }

std::string GetConfigValue(const char *config, const char *key) {
  // strtok over a private copy with "=;" as delimiters: runs of separators
  // split, no token is ever empty. Done by hand to stay reentrant.
  const char *p = config ? config : "";
  auto isSep = [](char c) { return c == '=' || c == ';'; };
  auto nextToken = [&](std::string *out) {
    while (*p && isSep(*p)) ++p;
    if (!*p) return false;
    const char *start = p;
    while (*p && !isSep(*p)) ++p;
    out->assign(start, size_t(p - start));
    return true;
  };
  std::string name, value;
  while (nextToken(&name)) {
    bool hasValue = nextToken(&value);
    if (EqualNoCase(name.c_str(), key)) return hasValue ? value : std::string();
    if (!hasValue) break;
  }
  return std::string();
}

int32_t ParseDecimal(const std::string &text) {
  const char *p = text.c_str();
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // An overlong number saturates, as the run-time library's atol does.
  int64_t value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + (*p++ - '0');
    if (value > INT32_MAX + int64_t(1)) value = INT32_MAX + int64_t(1);
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int32_t>(value);
}

void SetFirstRequestId(const std::string &value) {
  const int32_t id = ParseDecimal(value);
  // A larger value, as a host makes of the clock and its process id, is
  // kept apart from the values of other runs rather than dropped, which
  // would start this run at 1, where every run without the key starts.
  settings.firstRequestId = id >= 1 ? (id - 1) % kMaxFirstRequestId + 1 : 0;
}

void SetWakeOnChange(const std::string &value) { settings.wakeOnChange = value == "1"; }

void SetMessagesPerScan(const std::string &value) {
  const int32_t n = ParseDecimal(value);
  settings.messagesPerScan = n < 1 ? 1 : n > kMaxMessagesPerScan ? kMaxMessagesPerScan : n;
}
void SetWaitForMailbox(const std::string &value) { settings.waitForMailbox = value == "1"; }

bool ApplyConfiguration(const std::string &commDir, int32_t asyncRequestTimeout,
                        int32_t messageScanTime, int32_t blockingMessageScanTime,
                        int32_t blockingRequestTimeout) {
  std::memset(settings.mainCommDir, 0, sizeof settings.mainCommDir);
  // A cut path would name another directory: a value that does not fit
  // counts as absent.
  if (commDir.size() < sizeof settings.mainCommDir) {
    std::memcpy(settings.mainCommDir, commDir.data(), commDir.size());
    size_t n = commDir.size();
    if (n > 0 && plat::IsPathSep(settings.mainCommDir[n - 1])) settings.mainCommDir[n - 1] = '\0';
  }
  bool tableMade = ResetDirTable();
  settings.asyncRequestTimeout = asyncRequestTimeout;
  settings.messageScanTime = messageScanTime;
  settings.blockingMessageScanTime = blockingMessageScanTime;
  settings.blockingRequestTimeout = blockingRequestTimeout;
  return tableMade;
}

}  // namespace yx
