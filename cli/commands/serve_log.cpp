#include "commands/serve_log.h"

#include <cstdio>

namespace yxcli {

void ServeLog(const LogRecord &record, const ServeOptions &options) {
  if (LogLine(record, options.comm.json)) return;
  if (ReportOutputFailure("serve"))
    std::fprintf(stderr, "yxcomm serve: the log is left out from now on; serving goes on\n");
}

}  // namespace yxcli
