// Standard output (or the log file) written by a thread of its own, so that
// a reader that stalls never stops the thread that runs the exchange. The
// same on both systems but for the calls of the system below.
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>

#include "system/win/win.h"
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "system/system.h"

namespace yxcli {

namespace {

// The most a backlog holds before a line that may be dropped is dropped, and
// before a write that must not drop waits: a few thousand log lines, never a
// file's whole content.
constexpr size_t kBacklogBytes = 1 << 20;
// How often a wait for the writer looks whether a stop signal came.
constexpr auto kStopLook = std::chrono::milliseconds(20);

// An open file that the writer writes to; closed once nothing queued still
// names it (a log file that was reopened goes when its last line is out).
struct Target {
  Target(int f, bool own) : fd(f), owned(own) {}
  Target(const Target &) = delete;
  Target &operator=(const Target &) = delete;
  ~Target() {
    if (owned) close(fd);
  }
  const int fd;
  const bool owned;
};

struct Item {
  std::shared_ptr<Target> target;
  std::string bytes;
};

// Shared by the main thread and the writer, under `lock`. It is made once
// and never destroyed: the writer may still be inside write(2), on a reader
// that never reads, when the process ends.
struct Channel {
  std::mutex lock;
  std::condition_variable work;   // the writer waits for items
  std::condition_variable moved;  // the main thread waits for the writer
  std::deque<Item> queue;
  size_t queued = 0;  // bytes in the queue and in the write under way
  bool writing = false;
  int error = 0;  // the first error of a write; nothing more is written then
  std::shared_ptr<Target> target = std::make_shared<Target>(kStandardOutput, false);
  bool started = false;
};

Channel *g_channel = nullptr;

#ifdef _WIN32
// A console shows UTF-16 as it is, whatever its code page: the UTF-8 that
// yxcomm writes is handed to it so, whole lines at a time (a line never
// ends inside a character). Files and pipes get the bytes.
bool WroteToConsole(int fd, const std::string &bytes, int *error) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode = 0;
  if (!::GetConsoleMode(h, &mode)) return false;
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()),
                                      nullptr, 0);
  std::wstring wide(n > 0 ? n : 0, L'\0');
  if (n > 0)
    ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), &wide[0], n);
  DWORD done = 0;
  while (done < wide.size()) {
    DWORD wrote = 0;
    if (!::WriteConsoleW(h, wide.data() + done, static_cast<DWORD>(wide.size() - done), &wrote,
                         nullptr) ||
        wrote == 0) {
      *error = EIO;
      return true;
    }
    done += wrote;
  }
  *error = 0;
  return true;
}
#endif

bool WriteEvery(int fd, const std::string &bytes, int *error) {
#ifdef _WIN32
  if (WroteToConsole(fd, bytes, error)) return *error == 0;
#endif
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = n < 0 ? errno : EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void Writer(Channel *c) {
  std::unique_lock<std::mutex> hold(c->lock);
  for (;;) {
    c->work.wait(hold, [c] { return !c->queue.empty(); });
    Item item = std::move(c->queue.front());
    c->queue.pop_front();
    c->writing = true;
    hold.unlock();
    int error = 0;
    const bool ok = WriteEvery(item.target->fd, item.bytes, &error);
    const size_t size = item.bytes.size();
    item = Item();  // a replaced log file is closed here, outside the lock
    hold.lock();
    c->writing = false;
    c->queued -= size;
    if (!ok && !c->error) {
      c->error = error;
      // Nothing more reaches a file that failed: what waits is dropped.
      for (auto &rest : c->queue) c->queued -= rest.bytes.size();
      c->queue.clear();
    }
    c->moved.notify_all();
  }
}

Channel &TheChannel() {
  if (!g_channel) g_channel = new Channel();
  return *g_channel;
}

// The writer starts with every signal blocked, so that the stop signals
// reach the main thread and never cut a write short (Windows has none: its
// stop requests come on a thread of their own).
void StartWriter(Channel &c) {
  if (c.started) return;
#ifdef _WIN32
  std::thread(Writer, &c).detach();
#else
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  std::thread(Writer, &c).detach();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
#endif
  c.started = true;
}

}  // namespace

OutputTake QueueOutput(std::string bytes, bool mayDrop) {
  Channel &c = TheChannel();
  std::unique_lock<std::mutex> hold(c.lock);
  for (;;) {
    if (c.error) return OutputTake::Failed;
    // A write larger than the whole backlog goes once the backlog is empty.
    if (c.queued == 0 || c.queued + bytes.size() <= kBacklogBytes) break;
    if (mayDrop) return OutputTake::Dropped;
    if (StopSignal()) return OutputTake::Stopped;
    c.moved.wait_for(hold, kStopLook);
  }
  StartWriter(c);
  c.queued += bytes.size();
  c.queue.push_back({c.target, std::move(bytes)});
  c.work.notify_one();
  return OutputTake::Queued;
}

bool FinishOutput(uint32_t afterStopMs) {
  Channel &c = TheChannel();
  std::unique_lock<std::mutex> hold(c.lock);
  auto stopEnd = std::chrono::steady_clock::time_point::max();
  while (c.queued > 0 && !c.error) {
    if (StopSignal() && stopEnd == std::chrono::steady_clock::time_point::max())
      stopEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(afterStopMs);
    if (std::chrono::steady_clock::now() >= stopEnd) return false;
    c.moved.wait_for(hold, kStopLook);
  }
  return c.error == 0;
}

int OutputError() {
  Channel &c = TheChannel();
  std::lock_guard<std::mutex> hold(c.lock);
  return c.error;
}

size_t OutputBacklog() {
  Channel &c = TheChannel();
  std::lock_guard<std::mutex> hold(c.lock);
  return c.queued;
}

bool OutputToFile(const std::string &path) {
#ifdef _WIN32
  int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
#else
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
#endif
  if (fd < 0) return false;
  Channel &c = TheChannel();
  std::lock_guard<std::mutex> hold(c.lock);
  c.target = std::make_shared<Target>(fd, true);
  // A file opened anew starts without the old one's failure.
  c.error = 0;
  return true;
}

}  // namespace yxcli
