// The notification floor of Windows hosts: the file operations of one
// exchange, as the DLL does them, between two processes that each sleep in
// ReadDirectoryChangesW on the directory between attempts, with no timer
// and no library. Under Wine every call goes through the Wine server, so
// this is what a round trip of two Windows hosts there cannot go below.
//
//   yxfloor_win notify DIR [COUNT [PAUSE_MS]]
//
// The requester writes the request whole under a temporary name and moves
// it over the mailbox; the answerer takes the mailbox under a name of its
// own (a move that never replaces), reads and deletes it, writes the
// response whole and moves it into place without replacing; the requester
// claims the response by a move that never replaces, then reads and deletes
// the claim. With PAUSE_MS each exchange starts after a random pause of up
// to that many milliseconds. Prints one RESULT line as the Linux floor does.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr DWORD kNotify = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE;
constexpr DWORD kWaitMs = 10000;  // a lost peer ends the run

[[noreturn]] void Die(const char *what) {
  std::fprintf(stderr, "yxfloor_win: %s (error %lu)\n", what, GetLastError());
  std::exit(1);
}

double NowUs() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return double(now.QuadPart) * 1e6 / double(frequency.QuadPart);
}

std::string Join(const std::string &dir, const char *name) { return dir + "\\" + name; }

void WriteWhole(const std::string &path, const std::vector<char> &bytes) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) Die("create failed");
  DWORD done = 0;
  if (!WriteFile(h, bytes.data(), DWORD(bytes.size()), &done, nullptr) || done != bytes.size())
    Die("write failed");
  CloseHandle(h);
}

// Opens, reads, closes and deletes; false when the file is not there.
bool TakeFile(const std::string &path, int32_t *id) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  char buffer[4096];
  DWORD got = 0, total = 0;
  while (ReadFile(h, buffer + total, DWORD(sizeof buffer - total), &got, nullptr) && got > 0) {
    total += got;
    if (total == sizeof buffer) break;
  }
  CloseHandle(h);
  DeleteFileA(path.c_str());
  if (id != nullptr && total >= 4) std::memcpy(id, buffer, 4);
  return true;
}

bool MoveNoReplace(const std::string &from, const std::string &to) {
  return MoveFileExA(from.c_str(), to.c_str(), 0) != 0;
}

void ResponseName(char out[16], int32_t id) { std::snprintf(out, 16, "%08ld.rsp", long(id)); }

// Sleeps until the directory changes, as the DLL's watch thread does.
class ChangeWaiter {
 public:
  explicit ChangeWaiter(const std::string &dir) {
    dir_ = CreateFileA(dir.c_str(), FILE_LIST_DIRECTORY,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (dir_ == INVALID_HANDLE_VALUE || event_ == nullptr) Die("cannot watch the directory");
    Arm();
  }
  ~ChangeWaiter() {
    CancelIo(dir_);
    CloseHandle(dir_);
    CloseHandle(event_);
  }
  void Wait() {
    if (WaitForSingleObject(event_, kWaitMs) != WAIT_OBJECT_0) Die("no change came");
    DWORD n = 0;
    GetOverlappedResult(dir_, &overlapped_, &n, FALSE);
    Arm();
  }

 private:
  void Arm() {
    ResetEvent(event_);
    overlapped_ = {};
    overlapped_.hEvent = event_;
    if (!ReadDirectoryChangesW(dir_, buffer_, sizeof buffer_, FALSE, kNotify, nullptr,
                               &overlapped_, nullptr))
      Die("ReadDirectoryChangesW failed");
  }
  HANDLE dir_ = INVALID_HANDLE_VALUE;
  HANDLE event_ = nullptr;
  OVERLAPPED overlapped_ = {};
  alignas(DWORD) char buffer_[16384];
};

void SendRequest(const std::string &dir, int32_t id) {
  std::vector<char> bytes(38 + 16, 'q');
  std::memcpy(bytes.data(), &id, 4);
  const std::string temp = Join(dir, "~req.tmp");
  WriteWhole(temp, bytes);
  if (!MoveFileExA(temp.c_str(), Join(dir, "TARGET").c_str(), MOVEFILE_REPLACE_EXISTING))
    Die("move over the mailbox failed");
}

int Answer(const std::string &dir, long count) {
  ChangeWaiter changes(dir);
  WriteWhole(Join(dir, "ready"), {'r'});
  const std::string mailbox = Join(dir, "TARGET"), taken = Join(dir, "00000001.rq!");
  for (long i = 0; i < count; ++i) {
    while (!MoveNoReplace(mailbox, taken)) changes.Wait();
    int32_t id = 0;
    if (!TakeFile(taken, &id)) Die("lost request");
    std::vector<char> bytes(24 + 16, 'r');
    std::memcpy(bytes.data(), &id, 4);
    char name[16];
    ResponseName(name, id);
    const std::string temp = Join(dir, "~rsp.tmp");
    WriteWhole(temp, bytes);
    if (!MoveNoReplace(temp, Join(dir, name))) Die("response move failed");
  }
  return 0;
}

int Notify(const std::string &dir, long count, long pauseMs) {
  CreateDirectoryA(dir.c_str(), nullptr);
  ChangeWaiter changes(dir);
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, sizeof self);
  std::string command = std::string("\"") + self + "\" answer \"" + dir + "\" " + std::to_string(count);
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    Die("cannot start the answerer");
  const std::string ready = Join(dir, "ready");
  for (double start = NowUs(); GetFileAttributesA(ready.c_str()) == INVALID_FILE_ATTRIBUTES;) {
    if (NowUs() - start > 1e6 * kWaitMs / 1000) Die("the answerer did not start");
    Sleep(1);
  }
  DeleteFileA(ready.c_str());
  changes.Wait();  // the ready file's own notices
  std::vector<double> samples;
  uint32_t seed = 12345;
  const double wall0 = NowUs();
  for (long i = 1; i <= count; ++i) {
    if (pauseMs > 0) {
      seed = seed * 1103515245u + 12345u;
      Sleep(DWORD((seed >> 8) % uint32_t(pauseMs)));
    }
    const double t0 = NowUs();
    SendRequest(dir, int32_t(i));
    char name[16], claim[16];
    ResponseName(name, int32_t(i));
    std::snprintf(claim, sizeof claim, "%08lx.rs!", static_cast<unsigned long>(i));
    while (!MoveNoReplace(Join(dir, name), Join(dir, claim))) changes.Wait();
    if (!TakeFile(Join(dir, claim), nullptr)) Die("lost response");
    samples.push_back(NowUs() - t0);
  }
  const double seconds = (NowUs() - wall0) / 1e6;
  if (WaitForSingleObject(pi.hProcess, kWaitMs) != WAIT_OBJECT_0) Die("the answerer did not end");
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  std::sort(samples.begin(), samples.end());
  auto rank = [&](double q) {
    size_t r = size_t(q * double(samples.size()) + 0.999999);
    return samples[std::min(std::max<size_t>(r, 1), samples.size()) - 1];
  };
  std::printf("RESULT floor.win_notify%s pause_ms=%ld n=%zu median_us=%.1f p99_us=%.1f per_s=%.1f\n",
              pauseMs > 0 ? "_paused" : "", pauseMs, samples.size(), rank(0.5), rank(0.99),
              double(count) / seconds);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: yxfloor_win notify DIR [COUNT [PAUSE_MS]]\n");
    return 2;
  }
  const std::string role = argv[1], dir = argv[2];
  const long count = argc > 3 ? std::atol(argv[3]) : 1000;
  if (role == "answer") return Answer(dir, count);
  if (role == "notify") return Notify(dir, count, argc > 4 ? std::atol(argv[4]) : 0);
  std::fprintf(stderr, "yxfloor_win: unknown role %s\n", role.c_str());
  return 2;
}
