// Helpers of the operator tests: raw request files as a peer writes them,
// background runs of yxcomm, and runs as an unprivileged user.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "cli_helpers.h"

namespace clitest {

using Clock = std::chrono::steady_clock;
using yxtest::Exists;
using yxtest::ListDir;
using yxtest::TempDir;

inline std::vector<std::string> With(std::vector<std::string> args, std::vector<std::string> more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// A request file as a peer writes it, with any response and sender name.
inline std::vector<uint8_t> RequestBytes(int32_t id, const std::string &responseName,
                                  const std::string &sender, uint16_t code,
                                  const std::string &body) {
  std::vector<uint8_t> b(38 + body.size(), 0);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(uint32_t(id) >> (8 * i));
  std::memcpy(&b[4], responseName.data(), std::min<size_t>(16, responseName.size()));
  std::memcpy(&b[20], sender.data(), std::min<size_t>(16, sender.size()));
  b[36] = static_cast<uint8_t>(code);
  b[37] = static_cast<uint8_t>(code >> 8);
  std::copy(body.begin(), body.end(), b.begin() + 38);
  return b;
}

// A response part as a peer writes it.
inline std::vector<uint8_t> ResponseBytes(int32_t id, bool finalPart, const std::string &sender,
                                          uint16_t code, const std::string &body) {
  std::vector<uint8_t> b(24 + body.size(), 0);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(uint32_t(id) >> (8 * i));
  b[4] = b[5] = finalPart ? 0xff : 0;
  std::memcpy(&b[6], sender.data(), std::min<size_t>(16, sender.size()));
  b[22] = static_cast<uint8_t>(code);
  b[23] = static_cast<uint8_t>(code >> 8);
  std::copy(body.begin(), body.end(), b.begin() + 24);
  return b;
}

inline std::string Rsp(int32_t id) {
  char name[32];
  std::snprintf(name, sizeof name, "%08d.rsp", id);
  return name;
}

// A yxcomm process in the background, its output in a file.
struct Bg {
  TempDir out;
  yxtest::Child child;
  explicit Bg(const std::vector<std::string> &args)
      : child(yxtest::Child::Start(Exe(), args, {}, out / "log")) {}
  std::string Log() { return Exists(out / "log") ? yxtest::ReadText(out / "log") : ""; }
  bool WaitFor(const std::string &text, uint32_t ms) {
    return yxtest::WaitUntil([&] { return Contains(Log(), text); }, ms);
  }
  void Signal(int sig) { kill(static_cast<pid_t>(child.id()), sig); }
};

inline size_t CountOf(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

inline bool AnyNameEndsWith(const std::string &dir, const std::string &tail) {
  for (auto &n : ListDir(dir))
    if (n.size() >= tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0)
      return true;
  return false;
}

// Runs a command as an unprivileged user when the tests run as root, so
// that a directory's permissions hold for it.
inline std::vector<std::string> Unprivileged(std::vector<std::string> args) {
  if (geteuid() != 0) return args;
  std::vector<std::string> all = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  Exe()};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// Whether the unprivileged user can run the program at all (a build in a
// directory only root may enter cannot be).
inline bool UnprivilegedCanRun() {
  if (geteuid() != 0) return true;
  std::vector<std::string> all = Unprivileged({"--version"});
  all.erase(all.begin());
  auto child = yxtest::Child::Start("/usr/bin/setpriv", all);
  return child.Wait(10000) == 0;
}

// Whether the unprivileged user may write in `dir` (every directory above
// it must let it through too).
inline bool UnprivilegedCanWrite(const std::string &dir) {
  if (geteuid() != 0) return true;
  auto child = yxtest::Child::Start("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534",
                                                         "--clear-groups", "/usr/bin/test", "-w",
                                                         dir, "-a", "-x", dir});
  return child.Wait(10000) == 0;
}

inline yxtest::Child StartUnprivileged(const std::vector<std::string> &args, const std::string &log) {
  std::vector<std::string> all = Unprivileged(args);
  if (geteuid() != 0) return yxtest::Child::Start(Exe(), all, {}, log);
  std::string program = "/usr/bin/setpriv";
  all.erase(all.begin());
  return yxtest::Child::Start(program, all, {}, log);
}

inline std::string Quoted(const std::string &s) { return "\"" + s + "\""; }

// A mode under which the tests' unprivileged user may read a directory of
// the test's but not change it.
inline mode_t ReadOnlyMode() { return geteuid() == 0 ? 0755 : 0555; }

}  // namespace clitest
