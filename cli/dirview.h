// What lies in a communication directory, in words.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace yxcli {

struct DirEntryInfo {
  std::string name;
  uintmax_t size = 0;
  bool directory = false;
  bool link = false;
};

// The entries of `dir` ("." and ".." left out), sorted by name. False when
// the directory cannot be listed.
bool ListEntries(const std::string &dir, std::vector<DirEntryInfo> *out);

// One line about an entry: what kind of file it is and, for message files,
// what the header says.
std::string Describe(const std::string &dir, const DirEntryInfo &entry);

// A file name as it is shown: quoted when it holds a space, a quote, a
// backslash or any byte outside printable ASCII, as is otherwise.
std::string ShownName(const std::string &name);

// The names the directory cleanup leaves alone: "NOTIFY.YX", "YXKSNW" and
// every name whose text after its first dot is "SLB", without regard to case.
bool IsSpared(const std::string &name);

// Notices entries that appear, change or go between two looks.
class DirWatcher {
 public:
  enum class Change { Appeared, Changed, Gone };
  explicit DirWatcher(std::string dir) : dir_(std::move(dir)) {}
  void Look(const std::function<void(Change, const DirEntryInfo &)> &report);
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
  std::map<std::string, std::pair<uintmax_t, int64_t>> seen_;  // size, change time
};

}  // namespace yxcli
