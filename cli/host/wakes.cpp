/*
 * Tells in log lines whether the changes of a directory arrive as notices or are found by polling.
 * LibraryWakes keeps the last state seen for each directory; Look asks the library for the present
 * one and, when the two differ, passes a WakeRecord with the words of PolledBecause to the log
 * callback. Nothing here starts or ends a watch, and a later change is told only at the next Look.
 */
#include "host/wakes.h"

#include "host/host.h"
#include "rules/text.h"
#include "yxcomm_host.h"

namespace yxcli {

std::string PolledBecause(int32_t state) {
  switch (state) {
    case YX_WATCH_HELD: return "";
    case YX_WATCH_OFF: return "wakes are off (--no-wake, or WakeOnChange=0)";
    case YX_WATCH_LIMIT:
      return "the system's inotify limit is reached (fs.inotify.max_user_instances or "
             "max_user_watches)";
    case YX_WATCH_UNTOLD: return "its file system tells no changes made elsewhere";
    case YX_WATCH_FAILED: return "it could not be watched";
    default: return "it is not watched";
  }
}

LogRecord WakeRecord(const std::optional<std::string> &dirName, const std::string &what,
                     int32_t state, uint32_t scanMs, const std::string &why) {
  LogRecord r("wakes", "wakes   ");
  // A `what` that is not empty must end in a blank: the last character is cut and a blank put in
  // front, so "files " becomes " files".
  r.Dir(dirName).Put("of", JsonString(what.empty() ? "intake" : "files"),
                     what.empty() ? "" : " " + what.substr(0, what.size() - 1));
  if (state == YX_WATCH_HELD)
    return r.Put("watched", "true", "").Put("pollMs", "null", " on change notices");
  return r.Put("watched", "false", "")
      .Put("pollMs", std::to_string(scanMs), " polled every " + std::to_string(scanMs) + " ms")
      .Put("reason", JsonString(why), ": " + why);
}

LibraryWakes::LibraryWakes(const std::vector<std::string> &dirs, bool wakeOn, uint32_t scanMs,
                           std::function<void(const LogRecord &)> log)
    : wakeOn_(wakeOn), scanMs_(scanMs), log_(std::move(log)) {
  dirs_.push_back({std::nullopt, -1});
  for (auto &d : dirs) dirs_.push_back({d, -1});
}

void LibraryWakes::Look() {
  if (!wakeOn_) return;
  for (Dir &d : dirs_) {
    const std::string path = DirPath(d.name ? *d.name : "");
    const int32_t state = YxHostWatchState(path.c_str());
    if (state == d.state) continue;
    const bool tell = !first_ || state != YX_WATCH_HELD;
    // Stored even when no line is written, so a directory held from the start stays silent, while
    // one that turns from polled to held later is told.
    d.state = state;
    if (tell) log_(WakeRecord(d.name, "", state, scanMs_, PolledBecause(state)));
  }
  first_ = false;
}

}  // namespace yxcli
