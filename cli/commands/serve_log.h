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

struct ServeOptions {
  CommOptions comm;
  std::string root;  // "": no file requests are served
  size_t partSize = kResponseIntake;
  uint32_t partTimeoutMs = 0;
  bool noClobber = false;  // a file send never replaces a file under root
  // A private carbon-copy directory: the only place the response name a
  // request carried can be read (the request event does not tell it).
  std::string ccDir;
};

// Writes a line of serve's log. A log that cannot be written (a reader that
// went away) is told once on standard error, and serving goes on: the
// answers matter more than their record.
void ServeLog(const LogRecord &record, const ServeOptions &options);

}  // namespace yxcli
