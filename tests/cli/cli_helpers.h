// Running yxcomm as a child process of the test, always with a deadline.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support.h"

namespace clitest {

struct Result {
  int exit = -1;
  std::string output;  // standard output and standard error together
};

// The program under test: YXCOMM_UNDER_TEST names another build of it (an
// older one, to see a test fail before a mend), else the one built here.
inline std::string Exe() {
  const char *e = std::getenv("YXCOMM_UNDER_TEST");
  return e && *e ? e : YXCOMM_EXE;
}

// Yx runs yxcomm with `args`, standard input from /dev/null (never a terminal).
inline Result Yx(const std::vector<std::string> &args, uint32_t timeoutMs = 30000) {
  yxtest::TempDir out;
  std::vector<std::string> all = {"-c", "exec \"$0\" \"$@\" </dev/null", Exe()};
  all.insert(all.end(), args.begin(), args.end());
  auto child = yxtest::Child::Start("/bin/sh", all, {}, out / "output");
  Result r;
  r.exit = child.Wait(timeoutMs);
  r.output = yxtest::ReadText(out / "output");
  return r;
}

inline bool Contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// The words after "serve", as they are (no DIR put first).
struct ServeWords {
  std::vector<std::string> words;
};

// "yxcomm serve" in the background for the length of a test.
class Server {
 public:
  Server(const std::string &dir, std::vector<std::string> extra = {}) {
    std::vector<std::string> words = {dir, "--scan", "10"};
    words.insert(words.end(), extra.begin(), extra.end());
    Start(words);
  }
  explicit Server(const ServeWords &given) { Start(given.words); }
  // Stopped as an operator stops it, so that it removes its private
  // directory (a SIGKILL, the child's own end, would leave it in $TMPDIR).
  ~Server() {
    if (child_ && child_->Running()) Stop(SIGTERM, 3000);
  }
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;
  bool ready() const { return ready_; }
  long id() const { return child_->id(); }
  int Stop(int sig, uint32_t timeoutMs) {
    kill(static_cast<pid_t>(child_->id()), sig);
    return child_->Wait(timeoutMs);
  }
  std::string Log() const {
    return yxtest::Exists(log_ / "serve.log") ? yxtest::ReadText(log_ / "serve.log") : "";
  }

 private:
  void Start(const std::vector<std::string> &words) {
    std::vector<std::string> args = {"serve"};
    args.insert(args.end(), words.begin(), words.end());
    child_ = std::make_unique<yxtest::Child>(
        yxtest::Child::Start(Exe(), args, {}, log_ / "serve.log"));
    ready_ = yxtest::WaitUntil(
        [&] {
          std::string log = Log();
          return Contains(log, "serving socket") || Contains(log, "\"event\":\"ready\"");
        },
        10000);
  }

  yxtest::TempDir log_;
  std::unique_ptr<yxtest::Child> child_;
  bool ready_ = false;
};

inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>(seed >> 16);
  }
  return b;
}

}  // namespace clitest
