// A tmpfs the test mounts and takes away (Linux, root only): a file system
// of a given size, to fill or to remount read-only.
#pragma once

#include <string>

namespace yxtest {

// A tmpfs at `path` (made if missing) with mount options `options`, taken
// away on destruction. ok() is false, with why(), where mounting is refused.
class Tmpfs {
 public:
  Tmpfs(const std::string &path, const std::string &options);
  ~Tmpfs();
  Tmpfs(const Tmpfs &) = delete;
  Tmpfs &operator=(const Tmpfs &) = delete;
  bool ok() const { return mounted_; }
  const std::string &why() const { return why_; }
  bool RemountReadOnly();
  // Lazy unmount: gone for new lookups at once.
  bool Unmount();

 private:
  std::string path_;
  bool mounted_ = false;
  std::string why_;
};

// Writes into `path` until the file system is full, down to the last byte.
// Returns the bytes written.
size_t FillToBrim(const std::string &path);

}  // namespace yxtest
