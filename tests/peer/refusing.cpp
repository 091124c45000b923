// An answerer whose first part its requester may claim (rename) but not
// open for a while, or never: on Linux a file of mode 0600 owned by this
// process's user, for a requester that runs as another user; on Windows a
// file this process keeps open sharing nothing but its deletion (which a
// move needs).
//
//   yxpeer refusing DIR ID HOLD_MS [STOPFILE]
//
// Waits for a request in mailbox PEER of DIR and takes it away, then answers
// request ID: part 1 (code 1, "part1") as above, and once part 1 was claimed,
// part 2 (final, code 2, "part2") readable. HOLD_MS after part 2 was
// claimed, part 1 becomes readable under its claim name; with HOLD_MS below
// 0 never (on Windows its file is then held until STOPFILE exists). Prints a
// line at each step; exits 0 when every step came within its deadline.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "peer.h"

namespace peer {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The longest this peer waits for its requester at any step.
constexpr auto kStepLimit = std::chrono::seconds(20);

std::vector<char> Part(int32_t id, bool final, uint16_t code, const std::string &body) {
  std::vector<char> b;
  auto le = [&b](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(char((v >> (8 * i)) & 0xFF));
  };
  le(uint32_t(id), 4);
  le(final ? 0xFFFF : 0, 2);
  std::string sender = "REFUSER";
  sender.resize(16, '\0');
  b.insert(b.end(), sender.begin(), sender.end());
  le(code, 2);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

bool WaitFor(bool (*done)(const fs::path &), const fs::path &p) {
  const auto end = Clock::now() + kStepLimit;
  while (!done(p)) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
bool Present(const fs::path &p) { return fs::exists(p); }
bool Gone(const fs::path &p) { return !fs::exists(p); }

bool Publish(const fs::path &temp, const fs::path &to, const std::vector<char> &bytes) {
  {
    std::ofstream f(temp, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
    if (!f) return false;
  }
  std::error_code ec;
  fs::rename(temp, to, ec);
  return !ec;
}

#ifdef _WIN32
// The part, published with a handle that lets others move it but not open it.
struct Refused {
  HANDLE h = INVALID_HANDLE_VALUE;
  bool Publish(const fs::path &temp, const fs::path &to, const std::vector<char> &bytes) {
    h = ::CreateFileW(temp.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD wrote = 0;
    return h != INVALID_HANDLE_VALUE &&
           ::WriteFile(h, bytes.data(), DWORD(bytes.size()), &wrote, nullptr) &&
           wrote == bytes.size() && ::FlushFileBuffers(h) &&
           ::MoveFileW(temp.c_str(), to.c_str());
  }
  bool Release(const fs::path &) { return ::CloseHandle(h) != 0; }
};
#else
// The part, of mode 0600: its requester, another user, may move it (the
// directory is writable to it) but not open it. Found again by its inode.
struct Refused {
  ino_t inode = 0;
  bool Publish(const fs::path &temp, const fs::path &to, const std::vector<char> &bytes) {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;
    const bool whole = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    inode = st.st_ino;
    ::close(fd);
    std::error_code ec;
    if (whole && known) fs::rename(temp, to, ec);
    return whole && known && !ec;
  }
  bool Release(const fs::path &dir) {
    for (const auto &e : fs::directory_iterator(dir)) {
      struct stat st {};
      if (::stat(e.path().c_str(), &st) == 0 && st.st_ino == inode)
        return ::chmod(e.path().c_str(), 0644) == 0;
    }
    return false;
  }
};
#endif

int Fail(const char *step) {
  std::printf("failed: %s\n", step);
  return 1;
}

void Say(const char *line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

}  // namespace

int RefusingAnswer(const Args &a) {
  const fs::path dir = a.Text("dir");
  const int32_t id = int32_t(a.Number("id", 1));
  const long holdMs = a.Number("hold", -1);
  char name[32];
  std::snprintf(name, sizeof name, "%08ld.rsp", long(id));
  const fs::path response = dir / name, mailbox = dir / "PEER", temp = dir / "refuser.tmp";

  if (!WaitFor(Present, mailbox)) return Fail("no request");
  std::error_code ec;
  fs::remove(mailbox, ec);
  Refused first;
  if (!first.Publish(temp, response, Part(id, false, 1, "part1"))) return Fail("part 1");
  Say("part1 published");
  if (!WaitFor(Gone, response)) return Fail("part 1 never claimed");
  if (!Publish(temp, response, Part(id, true, 2, "part2"))) return Fail("part 2");
  if (!WaitFor(Gone, response)) return Fail("part 2 never claimed");
  Say("part2 claimed");
  if (holdMs < 0) {
    if (a.Has("stopfile") && !WaitFor(Present, a.Text("stopfile"))) return Fail("no stop");
    return 0;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
  if (!first.Release(dir)) return Fail("part 1 not released");
  Say("part1 released");
  return 0;
}

}  // namespace peer
