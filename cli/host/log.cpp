#include "host/log.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "rules/text.h"
#include "system/system.h"

namespace yxcli {

LogRecord::LogRecord(const std::string &event, const std::string &head)
    : text_(head), json_("{") {
  if (!event.empty()) json_ += "\"event\":" + JsonString(event);
}

LogRecord &LogRecord::Put(const std::string &key, const std::string &json,
                          const std::string &text) {
  if (!key.empty()) json_ += (json_.size() > 1 ? ",\"" : "\"") + key + "\":" + json;
  text_ += text;
  return *this;
}

LogRecord &LogRecord::Number(const std::string &key, const char *name, long long value) {
  std::string n = std::to_string(value);
  return Put(key, n, name && *name ? std::string(" ") + name + "=" + n : "");
}

LogRecord &LogRecord::Name(const std::string &key, const char *name, const std::string &value) {
  return Put(key, JsonString(value), std::string(" ") + name + "=" + Quoted(value));
}

LogRecord &LogRecord::Dir(const std::optional<std::string> &dirName) {
  return Put("dirName", dirName ? JsonString(*dirName) : "null",
             " dir=" + (dirName ? *dirName : std::string("(main)")));
}

LogRecord &LogRecord::Body(const uint8_t *bytes, size_t length, bool shown) {
  const char *chars = reinterpret_cast<const char *>(bytes);
  if (IsPrintable(bytes, length))
    return Put("body", JsonString(chars, length), shown ? " text " + Quoted(chars, length) : "");
  const std::string hex = Hex(bytes, length);
  return Put("bodyHex", "\"" + hex + "\"", shown ? " hex " + hex : "");
}

LogRecord &LogRecord::Words(const std::string &text) { return Put("", "", text); }

std::string TimeStamp() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  const std::tm tm = UtcTime(secs);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms % 1000));
  return buf;
}

bool LogLine(const LogRecord &record, bool asJson) {
  if (asJson) return PrintLine("{\"time\":\"" + TimeStamp() + "\"," + record.Json().substr(1));
  return PrintLine(TimeStamp() + " " + record.Text());
}

namespace {

// The first error standard output gave (0: none yet), and whether it has
// been told. Changed on the main thread only.
int g_outputError = 0;
bool g_outputReported = false;

}  // namespace

bool PrintLine(const std::string &line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    NoteOutputFailure(errno ? errno : EIO);
    return false;
  }
  return g_outputError == 0;
}

std::string OutputFailed() { return g_outputError ? std::strerror(g_outputError) : ""; }

void NoteOutputFailure(int error) {
  if (!g_outputError) g_outputError = error ? error : EIO;
}

bool ReportOutputFailure(const char *command) {
  if (!g_outputError || g_outputReported) return false;
  g_outputReported = true;
  std::fprintf(stderr, "yxcomm %s: cannot write standard output: %s\n", command,
               std::strerror(g_outputError));
  return true;
}

}  // namespace yxcli
