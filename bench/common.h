// Small helpers the two-process benchmark programs share: a clock, sample
// statistics, option parsing, CPU and memory readings, child processes, and
// the one-line result format that scripts/bench collects.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace yxbench {

inline uint64_t NowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

struct Summary {
  size_t count = 0;
  double meanUs = 0, medianUs = 0, p99Us = 0, minUs = 0, maxUs = 0;
};

// Nearest-rank percentiles over samples in nanoseconds.
inline Summary Summarise(std::vector<uint64_t> ns) {
  Summary s;
  if (ns.empty()) return s;
  std::sort(ns.begin(), ns.end());
  s.count = ns.size();
  double sum = 0;
  for (uint64_t v : ns) sum += static_cast<double>(v);
  auto rank = [&](double q) {
    size_t r = static_cast<size_t>(q * static_cast<double>(ns.size()) + 0.999999);
    if (r < 1) r = 1;
    if (r > ns.size()) r = ns.size();
    return static_cast<double>(ns[r - 1]) / 1000.0;
  };
  s.meanUs = sum / static_cast<double>(ns.size()) / 1000.0;
  s.medianUs = rank(0.5);
  s.p99Us = rank(0.99);
  s.minUs = static_cast<double>(ns.front()) / 1000.0;
  s.maxUs = static_cast<double>(ns.back()) / 1000.0;
  return s;
}

// "--key value" pairs; a bare "--flag" gets the value "1".
class Options {
 public:
  Options(int argc, char **argv, int first) {
    for (int i = first; i < argc; ++i) {
      std::string a = argv[i];
      if (a.rfind("--", 0) != 0) continue;
      std::string key = a.substr(2);
      if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0)
        values_[key] = argv[++i];
      else
        values_[key] = "1";
    }
  }
  std::string Get(const std::string &key, const std::string &fallback = "") const {
    auto it = values_.find(key);
    return it == values_.end() ? fallback : it->second;
  }
  long Num(const std::string &key, long fallback) const {
    auto it = values_.find(key);
    return it == values_.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 10);
  }

 private:
  std::map<std::string, std::string> values_;
};

// One result line: "RESULT name k=v k=v ...", read by scripts/bench.
class Result {
 public:
  explicit Result(const std::string &name) : line_("RESULT " + name) {}
  Result &Add(const std::string &key, const std::string &value) {
    line_ += " " + key + "=" + value;
    return *this;
  }
  Result &Add(const std::string &key, double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", value);
    return Add(key, std::string(text));
  }
  Result &Add(const std::string &key, long value) { return Add(key, std::to_string(value)); }
  Result &Add(const Summary &s) {
    return Add("n", static_cast<long>(s.count))
        .Add("median_us", s.medianUs)
        .Add("p99_us", s.p99Us)
        .Add("mean_us", s.meanUs)
        .Add("max_us", s.maxUs);
  }
  void Print() const {
    std::printf("%s\n", line_.c_str());
    std::fflush(stdout);
  }

 private:
  std::string line_;
};

[[noreturn]] inline void Die(const char *what) {
  std::fprintf(stderr, "bench: %s\n", what);
  std::fflush(stderr);
  std::_Exit(2);
}

// CPU time (user + system) of the calling thread or process, in ns.
uint64_t ThreadCpuNs();
uint64_t ProcessCpuNs();
// Resident set size of this process in KiB (VmRSS).
long ResidentKiB();

// A child process: this program again with other arguments. Killed (by
// its id) and reaped if still running when the object goes.
class Child {
 public:
  Child() = default;
  explicit Child(const std::vector<std::string> &args);
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child();
  // Exit status, or -1 when it did not end within `timeoutMs` (then killed).
  int Wait(uint32_t timeoutMs);
  long id() const { return id_; }

 private:
  long id_ = 0;
  bool reaped_ = false;
};

// Path of the running program, for starting its second instance.
std::string SelfPath();

// Makes a fresh directory under `base` and returns its path; RemoveTree
// removes it with its files (one level of subdirectories).
std::string MakeDir(const std::string &base, const std::string &prefix);
void RemoveTree(const std::string &path);
void MakeSubdir(const std::string &dir, const std::string &name);

// ";WakeOnChange=1" when YXBENCH_WAKE=1 is in the environment (the second
// instance of a two-process run inherits it), else nothing.
inline std::string WakeConfig() {
  const char *w = std::getenv("YXBENCH_WAKE");
  return w != nullptr && std::string(w) == "1" ? ";WakeOnChange=1" : "";
}

}  // namespace yxbench
