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
  int64_t changeNs = 0;  // the inode's change time
  // Told by a change notice, and gone before it could be looked at.
  bool vanished = false;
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

// Notices entries that appear, change or go between two looks, or as
// change notices name them.
class DirWatcher {
 public:
  enum class Change { Appeared, Changed, Gone };
  using Report = std::function<void(Change, const DirEntryInfo &)>;
  explicit DirWatcher(std::string dir) : dir_(std::move(dir)) {}
  // Lists the directory and reports what differs from what was seen.
  void Look(const Report &report);
  // A change notice named `name`: looks at that one entry now. A file that
  // is gone already when a notice says it came is reported as appeared and
  // vanished, so that an exchange faster than a look still shows.
  void Notice(const std::string &name, bool arrived, const Report &report);
  const std::string &dir() const { return dir_; }

 private:
  using Seen = std::map<std::string, std::pair<uintmax_t, int64_t>>;  // size, change time
  // Reports `e` as appeared or changed against what was seen; notes it in *into.
  void Compare(const DirEntryInfo &e, Seen *into, const Report &report) const;

  std::string dir_;
  Seen seen_;
};

}  // namespace yxcli
