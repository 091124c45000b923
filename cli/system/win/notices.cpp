// Change notices from ReadDirectoryChangesW, one directory handle a watch,
// each read completing into an event that the loop waits on.
#include <cerrno>
#include <memory>

#include "system/system.h"
#include "system/win/win.h"

namespace yxcli {

namespace {

constexpr DWORD kNotify = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;
// A network share takes at most 64 KiB for one read.
constexpr DWORD kBufferBytes = 32768;

// While a read is pending the system writes to the buffer and the OVERLAPPED, so a Watch must not
// move: g_watches holds pointers, and its growth leaves the objects in place.
struct Watch {
  int number = -1;
  HANDLE dir = INVALID_HANDLE_VALUE;
  OVERLAPPED overlapped{};
  alignas(DWORD) unsigned char buffer[kBufferBytes];
};

// Main thread only.
std::vector<std::unique_ptr<Watch>> g_watches;
// Not reset by CloseChangeNotices, so a later watch does not get an earlier one's number.
int g_next = 1;
bool g_open = false;
std::function<void(const Notice &)> g_onNotice;
std::function<void()> g_afterNotices;

// One call yields one completion, so OnRead arms again after each. FALSE leaves out
// subdirectories.
bool Arm(Watch &w) {
  ::ResetEvent(w.overlapped.hEvent);
  return ::ReadDirectoryChangesW(w.dir, w.buffer, sizeof w.buffer, FALSE, kNotify, nullptr,
                                 &w.overlapped, nullptr) != 0;
}

// The event leaves the loop before it is closed, or the loop would wait on a dead handle. The
// entry stays in g_watches, its invalid dir marking it as ended.
void End(Watch &w) {
  win::WaitOnHandle(w.overlapped.hEvent, nullptr);
  ::CancelIo(w.dir);
  ::CloseHandle(w.dir);
  ::CloseHandle(w.overlapped.hEvent);
  w.dir = INVALID_HANDLE_VALUE;
}

// The length is in wide characters, with no terminator needed. The first call measures, the second
// converts; a failure gives an empty string.
std::string Narrow(const wchar_t *text, int length) {
  const int n = ::WideCharToMultiByte(CP_ACP, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) ::WideCharToMultiByte(CP_ACP, 0, text, length, &out[0], n, nullptr, nullptr);
  return out;
}

void OnRead(HANDLE event) {
  Watch *w = nullptr;
  // Ended watches are skipped because the system may reuse the value of a closed event handle.
  for (auto &each : g_watches)
    if (each->dir != INVALID_HANDLE_VALUE && each->overlapped.hEvent == event) w = each.get();
  if (w == nullptr) return;
  DWORD got = 0;
  const bool ok = ::GetOverlappedResult(w->dir, &w->overlapped, &got, FALSE) != 0;
  Notice notice;
  notice.watch = w->number;
  // ERROR_NOTIFY_ENUM_DIR means that changes were lost, not the directory, so it goes to the
  // overflow branch and the watch lives on.
  if (!ok && ::GetLastError() != ERROR_NOTIFY_ENUM_DIR) {
    // The directory went, or its share did.
    notice.kind = Notice::Kind::DirectoryGone;
    End(*w);
    if (g_onNotice) g_onNotice(notice);
  } else if (!ok || got == 0) {
    // More changed than the buffer held.
    notice.kind = Notice::Kind::Overflow;
    if (g_onNotice) g_onNotice(notice);
  } else {
    for (DWORD at = 0; at + sizeof(FILE_NOTIFY_INFORMATION) <= got;) {
      const auto *e = reinterpret_cast<const FILE_NOTIFY_INFORMATION *>(w->buffer + at);
      const DWORD nameBytes = std::min<DWORD>(e->FileNameLength, got - at - offsetof(FILE_NOTIFY_INFORMATION, FileName));
      Notice n = notice;
      // FileNameLength counts bytes: "a.txt" has 10, which makes 5 wide characters.
      n.name = Narrow(e->FileName, static_cast<int>(nameBytes / sizeof(wchar_t)));
      // A rename within the directory gives two notices: the old name with arrived false, the new
      // one with true.
      n.arrived = e->Action == FILE_ACTION_ADDED || e->Action == FILE_ACTION_RENAMED_NEW_NAME;
      if (!n.name.empty() && g_onNotice) g_onNotice(n);
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
  }
  // Armed only after the entries are read, as the next read overwrites the buffer. After End the
  // Watch itself still exists, so its number can be used.
  if (w->dir != INVALID_HANDLE_VALUE && !Arm(*w)) {
    End(*w);
    Notice gone;
    gone.watch = w->number;
    gone.kind = Notice::Kind::DirectoryGone;
    if (g_onNotice) g_onNotice(gone);
  }
  // Runs once per completed read, after all its notices, so work can be gathered until then.
  if (g_afterNotices) g_afterNotices();
}

}  // namespace

bool OpenChangeNotices(std::function<void(const Notice &)> onNotice,
                       std::function<void()> afterNotices) {
  g_onNotice = std::move(onNotice);
  g_afterNotices = std::move(afterNotices);
  g_open = true;
  return true;
}

int WatchDirectory(const std::string &dir) {
  if (!g_open) {
    errno = EBADF;
    return -1;
  }
  auto w = std::make_unique<Watch>();
  w->dir = ::CreateFileA(dir.c_str(), FILE_LIST_DIRECTORY,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (w->dir == INVALID_HANDLE_VALUE) {
    win::Failed();
    return -1;
  }
  // Manual reset: the loop's wait leaves it signalled until Arm resets it.
  w->overlapped.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  int error = 0;
  if (w->overlapped.hEvent == nullptr || !Arm(*w))
    error = win::ErrnoOf(::GetLastError());  // ENOSYS: its file system tells no changes
  else if (!win::WaitOnHandle(w->overlapped.hEvent, OnRead))
    error = ENOSPC;  // the loop's waits are full: a limit of the system
  // The error was kept before this clean-up, whose calls may change the last error; errno is set
  // after them.
  if (error != 0) {
    if (w->overlapped.hEvent) {
      ::CancelIo(w->dir);
      ::CloseHandle(w->overlapped.hEvent);
    }
    ::CloseHandle(w->dir);
    errno = error;
    return -1;
  }
  // Numbered only once armed and in the loop, so a failed try uses up no number.
  w->number = g_next++;
  g_watches.push_back(std::move(w));
  return g_watches.back()->number;
}

void CloseChangeNotices() {
  for (auto &w : g_watches)
    if (w->dir != INVALID_HANDLE_VALUE) End(*w);
  g_watches.clear();
  g_open = false;
}

}  // namespace yxcli
