// Helpers shared by the tests: temporary directories, files, child
// processes with deadlines, and running the host loop until a condition.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace yxtest {

// A fresh directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  // path() joined with `name`.
  std::string operator/(const std::string &name) const;

 private:
  std::string path_;
};

std::vector<uint8_t> ReadBytes(const std::string &path);
std::string ReadText(const std::string &path);
void WriteBytes(const std::string &path, const std::vector<uint8_t> &bytes);
void WriteText(const std::string &path, const std::string &text);
// Writes under a temporary name beside `path` and renames it into place, as
// a peer must when another process may read the file at any moment.
void PublishBytes(const std::string &path, const std::vector<uint8_t> &bytes);
void PublishText(const std::string &path, const std::string &text);
bool Exists(const std::string &path);
// Names in a directory (not "." and ".."), sorted.
std::vector<std::string> ListDir(const std::string &path);
// A directory below `base` (made with it) whose path is exactly `length`
// characters.
std::string DirOfLength(const std::string &base, size_t length);

// Runs the calling thread's host loop in short slices until `done()` holds
// or `timeoutMs` passed. Returns whether `done()` held.
bool RunLoopUntil(const std::function<bool()> &done, uint32_t timeoutMs);
// Runs the host loop for `ms` milliseconds.
void RunLoopFor(uint32_t ms);

// Polls `done()` (no loop) until it holds or `timeoutMs` passed.
bool WaitUntil(const std::function<bool()> &done, uint32_t timeoutMs);

// A child process this test started. The destructor kills it (by its id)
// if it still runs, and reaps it.
class Child {
 public:
  // Starts `program` with `args`; `env` entries are added to the
  // environment. Output goes to the test's own stdout/stderr unless
  // `outputPath` is given.
  static Child Start(const std::string &program, const std::vector<std::string> &args,
                     const std::map<std::string, std::string> &env = {},
                     const std::string &outputPath = "");
  Child(Child &&other) noexcept;
  Child &operator=(Child &&other) noexcept;
  ~Child();

  bool started() const { return id_ > 0; }
  long id() const { return id_; }
  // Waits up to `timeoutMs`; returns the exit status, or -1 when it did not
  // end in time (it is then killed) or was killed by a signal.
  int Wait(uint32_t timeoutMs);
  void Kill();
  bool Running();

 private:
  Child() = default;
  long id_ = 0;
  void *handle_ = nullptr;  // the platform's process handle where it has one
  bool reaped_ = false;
  int status_ = -1;
};

// Directory holding the test programs built beside the tests (set by CMake).
std::string BuildDir();

}  // namespace yxtest
