/*
 * Writes serve's log lines and moves the log to a newly opened file on request. OpenLogFile sets
 * the target at the start, ReopenLogIfAsked changes it later, and both leave standard output in
 * use when no log file is named. Failed writes end in ServeLog, which returns nothing, so callers
 * carry on regardless.
 */
#include "commands/serve_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "rules/text.h"
#include "system/system.h"

namespace yxcli {

void ServeLog(const LogRecord &record, const ServeOptions &options) {
  if (LogLine(record, options.comm.json)) return;
  if (ReportOutputFailure("serve"))
    std::fprintf(stderr, "yxcomm serve: the log is left out from now on; serving goes on\n");
}

bool OpenLogFile(const ServeOptions &o) {
  if (o.logFile.empty()) return true;
  if (!OutputToFile(o.logFile)) {
    std::fprintf(stderr, "yxcomm serve: --log %s: %s\n", Quoted(o.logFile).c_str(),
                 std::strerror(errno));
    return false;
  }
  SetOutputWords("the log file " + Quoted(o.logFile));
  return true;
}

void ReopenLogIfAsked(const ServeOptions &o) {
  if (!TakeReopenRequest()) return;
  LogRecord r("reopen", "reopen  ");
  const std::string by = std::string(" (") + ReopenRequestName() + ")";
  if (o.logFile.empty()) {
    ServeLog(r.Put("reopened", "false",
                   " asked" + by + ", but the log is standard output: nothing to reopen"),
             o);
    return;
  }
  // The record is filled up to the file name and then copied: the copy gets "reopened" null for
  // the old file, while this one later gets true or false.
  r.Put("file", JsonString(o.logFile), " " + Quoted(o.logFile));
  // The last line of the old file says where the log went on.
  LogRecord closing = r;
  ServeLog(closing.Put("reopened", "null", " closed to be opened again" + by), o);
  if (!OutputToFile(o.logFile)) {
    // The reason is taken before the next log line is written, as that write may change errno.
    const std::string why = std::strerror(errno);
    ServeLog(r.Put("reopened", "false", " could not be opened again")
                 .Put("reason", JsonString(why), " (" + why + "): the log stays in the file before"),
             o);
    return;
  }
  OutputRestarted();
  ServeLog(r.Put("reopened", "true", " opened again" + by), o);
}

}  // namespace yxcli
