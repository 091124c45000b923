// yxcomm serve, in parts, each over the ones before: what a run is told and
// its log (serve_log), one answer (serve_answer), the files under --root
// (serve_files), the answers under way and their turns (serve_turns), the
// response names read from the library's carbon copies (serve_copies), and
// the intake and loop (serve.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/log.h"
#include "rules/options.h"
#include "rules/protocol.h"

namespace yxcli {

// The bytes of each body the log shows unless --log-body says otherwise.
constexpr size_t kLogBodyDefault = 64;

struct ServeOptions {
  CommOptions comm;
  std::string root;  // "": no file requests are served
  size_t partSize = kResponseIntake;
  uint32_t partTimeoutMs = 0;
  bool noClobber = false;  // a file send never replaces a file under root
  // How much of each body the log shows (all of it: the largest size_t).
  size_t logBody = kLogBodyDefault;
  // The file the log is appended to, reopened on SIGUSR1; "": standard
  // output.
  std::string logFile;
  // A private carbon-copy directory: the only place the response name a
  // request carried can be read (the request event does not tell it).
  std::string ccDir;
};

// Writes a line of serve's log. A log that cannot be written (a reader that
// went away) is told once on standard error, and serving goes on: the
// answers matter more than their record.
void ServeLog(const LogRecord &record, const ServeOptions &options);
// Opens --log FILE for the log; false, with the reason said on standard
// error, when it cannot be opened.
bool OpenLogFile(const ServeOptions &options);
// Opens the log file again when SIGUSR1 asked for it (logrotate moved it
// away), with a line in each file; one that cannot be opened leaves the
// log where it was, and says so there.
void ReopenLogIfAsked(const ServeOptions &options);

}  // namespace yxcli
