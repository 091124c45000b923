// Command-line options shared by the subcommands, and the configuration
// string built from them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace yxcli {

// Exit statuses every subcommand keeps to.
enum ExitStatus {
  kExitOk = 0,
  kExitTimeout = 1,       // "COMMERR:Timeout", or a check/cleanup that failed
  kExitNetwork = 2,       // "COMMERR:Network error", or nothing could be sent
  kExitRefused = 3,       // the peer answered a file transfer with a status
  kExitUsage = 64,        // the command line itself is wrong
};

struct OptionDef {
  const char *name;  // without the leading "--"
  bool takesValue;
};

class Args {
 public:
  // Parses argv[first..argc): "--name VALUE", "--name=VALUE", "--flag",
  // "--" ends the options. Unknown options are an error.
  bool Parse(int argc, char **argv, int first, const std::vector<OptionDef> &defs,
             std::string *error);
  const std::vector<std::string> &positional() const { return positional_; }
  bool Has(const std::string &name) const { return values_.count(name) > 0; }
  std::string Get(const std::string &name, const std::string &fallback = "") const;
  std::vector<std::string> GetAll(const std::string &name) const;

 private:
  std::vector<std::string> positional_;
  std::map<std::string, std::vector<std::string>> values_;
};

// What the library is told: the main directory, further directories,
// the socket, the two periods, and a raw configuration string.
struct CommOptions {
  std::string mainDir;
  std::vector<std::pair<std::string, std::string>> dirs;  // name, path
  std::string socket;
  uint32_t scanMs = 50;
  uint32_t timeoutMs = 10000;
  std::string rawConfig;
  bool json = false;
  bool wake = true;  // WakeOnChange=1 unless --no-wake
};

// The options every subcommand that talks to the library accepts.
std::vector<OptionDef> CommonOptionDefs();
// Adds the common options; `defaultSocket` is the subcommand's own.
bool ReadCommon(const Args &args, const std::string &defaultSocket, CommOptions *out,
                std::string *error);

// The configuration string: the raw string given with --config first, and
// then every key of the options that the raw string does not already set,
// so that the raw string wins over the options.
bool BuildConfig(const CommOptions &options, std::string *config, std::string *error);

// The time the library will wait for a part, as the configuration string
// sets it (the raw string wins), and a margin beyond it for our own guard.
uint32_t GuardMs(const CommOptions &options);

// Reads a decimal number of milliseconds or a count; false on junk.
bool ParseNumber(const std::string &text, uint32_t max, uint32_t *out);

}  // namespace yxcli
