// Command-line options shared by the subcommands, and the configuration
// string built from them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace yxcli {

// Exit statuses every subcommand keeps to.
enum ExitStatus {
  kExitOk = 0,
  kExitTimeout = 1,       // "COMMERR:Timeout", or a check/cleanup that failed
  kExitNetwork = 2,       // "COMMERR:Network error", nothing could be sent, or
                          // a directory that cannot be used
  kExitRefused = 3,       // the peer answered a file transfer with a status
  kExitForeign = 4,       // a foreign answer lay under the request's response name
  kExitUsage = 64,        // the command line itself is wrong
  kExitSigint = 130,      // ended by SIGINT (128 + 2)
  kExitSigterm = 143,     // ended by SIGTERM (128 + 15)
};

struct OptionDef {
  const char *name;  // without the leading "--"
  bool takesValue;
};

class Args {
 public:
  // Parses argv[first..argc): "--name VALUE", "--name=VALUE", "--flag",
  // "--" ends the options (what follows is positional, "-h" and "-" too).
  // Unknown options are an error. "-h" and "--help" anywhere before "--",
  // except as an option's value, ask for help, which then wins over every
  // error; "--version" asks for the version the same way.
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

// The largest arguments file read (see ReadArgsFile).
constexpr size_t kArgsFileMax = 65536;

// The arguments an arguments file holds, as words for Args::Parse: one a
// line, blanks around it left out; "--NAME" or "--NAME VALUE" (the value is
// the rest of the line, blanks inside kept, no quoting) or "--NAME=VALUE",
// any other line a positional word; empty lines and lines that start with
// "#" are left out. Each option must be one of `defs`, with its value
// where it takes one; a file cannot name another (`self`). False, with
// the reason and its line, when it cannot be read or a line is wrong.
bool ReadArgsFile(const std::string &path, const std::vector<OptionDef> &defs,
                  const std::string &self, std::vector<std::string> *words, std::string *error);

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
  int verbosity = 1;  // 0: --quiet, 1: normal, 2: --verbose
  bool wake = true;  // WakeOnChange=1 unless --no-wake
  // WaitForMailbox=1: the senders' requests (request, fetch and push
  // without --replace) never go over one that waits in the mailbox.
  bool waitForMailbox = false;
};

// The longest socket name the library keeps, and the longest name of a
// further directory.
constexpr size_t kSocketNameMax = 6;
constexpr size_t kDirNameMax = 127;

// Not empty, not "." or "..", and no "/", "\" or ":": a name that stays
// inside the directory it is looked up in.
bool IsPlainName(const std::string &name);
// A name from the command line that the library turns into a file name or
// looks up: not empty, not "." or "..", no "/", "\", ":" or control
// character, at most `max` characters. False with the reason otherwise.
bool CheckPlainName(const std::string &what, const std::string &name, size_t max,
                    std::string *error);

// The options every subcommand that talks to the library accepts.
std::vector<OptionDef> CommonOptionDefs();
// Adds the common options; `defaultSocket` is the subcommand's own.
bool ReadCommon(const Args &args, const std::string &defaultSocket, CommOptions *out,
                std::string *error);

// The configuration string: the raw string given with --config first, and
// then every key of the options that the raw string does not already set,
// so that the raw string wins over the options.
bool BuildConfig(const CommOptions &options, std::string *config, std::string *error);

// A configuration string's tokens as the library reads it: runs of "=" and
// ";" separate them, and they pair up as key and value.
std::vector<std::string> ConfigTokens(const std::string &config);
// The value the library takes for `key` (the first pair with that key,
// letters in any case; "" for a key without a value); none when absent.
std::optional<std::string> ConfigValue(const std::string &config, const std::string &key);
// Whether a configuration string sets `key` (as the library reads keys).
bool ConfigHasKey(const std::string &config, const std::string &key);
// A number as the library reads one from the configuration: blanks, a
// sign and the digits up to the first other character; 0 for none, and an
// overlong one saturated.
int32_t ConfigNumber(const std::string &text);
// The largest request id the library gives, and FirstRequestId it takes as
// it is: its response names keep their 12 characters. After it the ids
// start from 1 again, and a larger FirstRequestId is brought into that run.
constexpr int32_t kMaxFirstRequestId = 99999999;
// The FirstRequestId the library takes from `config`, 0 when it takes none.
int32_t FirstRequestIdOf(const std::string &config);
// The main directory the library is given: CommDir of --config wins over DIR.
std::string MainDirOf(const CommOptions &options);

// The time the library will wait for a part, as the configuration string
// sets it (the raw string wins), and a margin beyond it for our own guard.
uint32_t GuardMs(const CommOptions &options);

// The request id a run of yxcomm starts from: made of the clock and the
// process id, so that runs that share a directory, or follow each other,
// take ids that no earlier run used, with room for the run's own requests
// within the 8 digits of a response name.
uint32_t FreshFirstRequestId();
// The id the next send of this run takes, as far as yxcomm told the library
// (the last configuration built) and counted its sends since (CountSend,
// with the id each took).
int32_t NextRequestId();
void CountSend(int32_t id);

// Reads a decimal number of milliseconds or a count; false on junk.
bool ParseNumber(const std::string &text, uint32_t max, uint32_t *out);

}  // namespace yxcli
