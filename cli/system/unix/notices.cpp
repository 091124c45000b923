// Change notices from inotify, read from the host loop.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "system/system.h"
#include "yxcomm_host.h"

namespace yxcli {

namespace {

// The inotify instance (-1 while none is open) and who hears of it; set and
// read on the main thread only.
int g_notices = -1;
std::function<void(const Notice &)> g_onNotice;
std::function<void()> g_afterNotices;

constexpr uint32_t kNoticeMask = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE |
                                 IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Reads every notice queued now and hands each on.
void YXAPI OnNotices(int32_t fd, void *) {
  alignas(struct inotify_event) char buffer[8192];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const auto *e = reinterpret_cast<const struct inotify_event *>(buffer + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event)) + e->len;
      Notice notice;
      notice.watch = e->wd;
      if (e->mask & IN_Q_OVERFLOW) {
        notice.kind = Notice::Kind::Overflow;
      } else if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
        if (!(e->mask & IN_IGNORED)) inotify_rm_watch(fd, e->wd);
        notice.kind = Notice::Kind::DirectoryGone;
      } else {
        if (e->len == 0 || e->name[0] == '\0') continue;
        // The name ends within the event: the kernel pads it with zeros.
        notice.name.assign(e->name, strnlen(e->name, e->len));
        notice.arrived = (e->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
      }
      if (g_onNotice) g_onNotice(notice);
    }
  }
  if (g_afterNotices) g_afterNotices();
}

}  // namespace

bool OpenChangeNotices(std::function<void(const Notice &)> onNotice,
                       std::function<void()> afterNotices) {
  g_notices = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (g_notices < 0) return false;
  g_onNotice = std::move(onNotice);
  g_afterNotices = std::move(afterNotices);
  if (!YxHostWaitOnFd(g_notices, OnNotices, nullptr)) {
    close(g_notices);
    g_notices = -1;
    errno = EMFILE;
    return false;
  }
  return true;
}

int WatchDirectory(const std::string &dir) {
  if (g_notices < 0) {
    errno = EBADF;
    return -1;
  }
  return inotify_add_watch(g_notices, dir.c_str(), kNoticeMask);
}

void CloseChangeNotices() {
  if (g_notices < 0) return;
  YxHostWaitOnFd(g_notices, nullptr, nullptr);
  close(g_notices);
  g_notices = -1;
}

}  // namespace yxcli
