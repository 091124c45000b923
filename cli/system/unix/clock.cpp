// The calendar of the clock.
#include <time.h>

#include "system/system.h"

namespace yxcli {

std::tm UtcTime(std::time_t secs) {
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

}  // namespace yxcli
