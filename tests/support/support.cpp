/*
 * Gives the tests scratch directories, whole-file reads and writes, polling with a deadline, and
 * the ownership side of Child. The text helpers go through the byte helpers, which open in binary
 * mode, so line ends pass unchanged and a failed read or write throws. A moved-from Child has id
 * 0, so its destructor does nothing and only the receiving object kills the process.
 */
#include "support.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace yxtest {

TempDir::TempDir() {
  fs::path base = fs::temp_directory_path();
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = base / ("yxtest-" + std::to_string(rd()) + std::to_string(attempt));
    std::error_code ec;
    // Gives false without an error when the directory already exists, so another run's directory
    // is never adopted; the next attempt draws a new name.
    if (fs::create_directory(p, ec)) {
      path_ = p.string();
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make what a test made read-only writable again before removing it.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The owner bits are added before increment, which is what enters the directory. Symlinks are
    // passed over because permissions would follow them to a target outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::operator/(const std::string &name) const {
  return (fs::path(path_) / name).string();
}

std::vector<uint8_t> ReadBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string ReadText(const std::string &path) {
  auto b = ReadBytes(path);
  return std::string(b.begin(), b.end());
}

void WriteBytes(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void WriteText(const std::string &path, const std::string &text) {
  WriteBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

void PublishBytes(const std::string &path, const std::vector<uint8_t> &bytes) {
  fs::path target(path);
  fs::path temp = target.parent_path() / ("~yxtest-" + target.filename().string() + ".tmp");
  WriteBytes(temp.string(), bytes);
  fs::rename(temp, target);
}

void PublishText(const std::string &path, const std::string &text) {
  PublishBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

bool Exists(const std::string &path) {
  std::error_code ec;
  // Looks at the link itself, so a dangling symlink counts as existing; a failed lookup gives
  // false.
  return fs::exists(fs::symlink_status(path, ec));
}

std::vector<std::string> ListDir(const std::string &path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto &e : fs::directory_iterator(path, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string DirOfLength(const std::string &base, size_t length) {
  fs::create_directories(base);
  std::string path = base;
  while (path.size() < length) {
    // With a base of 20 characters and length 222, left is 201. A part of 200 would leave room for
    // a bare "/" only, so 150 is used and the next pass has left 50.
    const size_t left = length - path.size() - 1;  // after the "/"
    // Never a last part of one character less than needed for another "/x".
    const size_t part = left > 200 ? (left - 200 < 2 ? 150 : 200) : left;
    path += "/" + std::string(part, 'd');
    fs::create_directory(path);
  }
  return path;
}

bool WaitUntil(const std::function<bool()> &done, uint32_t timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    // Asked once more at the deadline, so a condition that came true since the loop's own test
    // still counts.
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string BuildDir() { return YXTEST_BUILD_DIR; }

Child::Child(Child &&other) noexcept { *this = std::move(other); }

Child &Child::operator=(Child &&other) noexcept {
  if (this != &other) {
    // Without this the old process would run on with no owner. In the move constructor id_ is
    // still 0 here, so nothing is killed.
    if (started() && !reaped_) Kill();
    id_ = other.id_;
    handle_ = other.handle_;
    reaped_ = other.reaped_;
    status_ = other.status_;
    other.id_ = 0;
    other.handle_ = nullptr;
  }
  return *this;
}

Child::~Child() {
  if (started() && !reaped_) Kill();
}

}  // namespace yxtest
