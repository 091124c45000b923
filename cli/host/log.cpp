/*
 * Builds records as JSON and as text side by side, and passes finished lines to the system layer's
 * output queue. LogLine goes on without waiting for its line to be written and counts the ones
 * dropped, while PrintText and CopyToOutput finish the output before they report success. Failures
 * found by the writer are gathered into one remembered error, which is told once and stays until
 * OutputRestarted. EndOutput comes last in a run and says what was not written.
 */
#include "host/log.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "rules/text.h"
#include "system/system.h"

namespace yxcli {

LogRecord::LogRecord(const std::string &event, const std::string &head)
    : text_(head), json_("{") {
  // `json_` starts as a lone brace, so a size of 1 means no member yet; the comma tests in Put and
  // NameField rely on that.
  if (!event.empty()) json_ += "\"event\":" + JsonString(event);
}

LogRecord &LogRecord::Put(const std::string &key, const std::string &json,
                          const std::string &text) {
  // An empty key adds to the text alone. The value must already be valid JSON: key "code" with
  // value "5" appends ,"code":5 after an earlier member.
  if (!key.empty()) json_ += (json_.size() > 1 ? ",\"" : "\"") + key + "\":" + json;
  text_ += text;
  return *this;
}

LogRecord &LogRecord::Number(const std::string &key, const char *name, long long value) {
  std::string n = std::to_string(value);
  return Put(key, n, name && *name ? std::string(" ") + name + "=" + n : "");
}

LogRecord &LogRecord::Name(const std::string &key, const char *name, const std::string &value) {
  return NameField(key, value, std::string(" ") + name + "=" + Quoted(value));
}

LogRecord &LogRecord::NameField(const std::string &key, const std::string &value,
                                const std::string &text) {
  json_ += (json_.size() > 1 ? "," : "") + JsonNameMembers(key, value);
  text_ += text;
  return *this;
}

LogRecord &LogRecord::Dir(const std::optional<std::string> &dirName) {
  // No name gives null and "(main)", but a present, empty name gives an empty JSON string and a
  // bare " dir=".
  return Put("dirName", dirName ? JsonString(*dirName) : "null",
             " dir=" + (dirName ? *dirName : std::string("(main)")));
}

LogRecord &LogRecord::Body(const uint8_t *bytes, size_t length, bool shown, size_t limit) {
  const char *chars = reinterpret_cast<const char *>(bytes);
  // With 10 bytes and a limit of 4, four are shown, the text ends in " ... (6 more bytes)" and
  // bodyShown is 4. Only those four decide between text and hex, so another limit can change the
  // form.
  const size_t n = length < limit ? length : limit;
  const std::string rest =
      shown && n < length ? " ... (" + std::to_string(length - n) + " more bytes)" : "";
  if (IsPrintable(bytes, n))
    Put("body", JsonString(chars, n), shown ? " text " + Quoted(chars, n) + rest : "");
  else
    Put("bodyHex", "\"" + Hex(bytes, n) + "\"", shown ? " hex " + Hex(bytes, n) + rest : "");
  if (n < length) Put("bodyShown", std::to_string(n), "");
  return *this;
}

LogRecord &LogRecord::Words(const std::string &text) { return Put("", "", text); }

std::string TimeStamp() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Seconds and milliseconds come from one clock reading and so fit together: 5005 ms gives second
  // 5 and ".005Z".
  time_t secs = static_cast<time_t>(ms / 1000);
  const std::tm tm = UtcTime(secs);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms % 1000));
  return buf;
}

namespace {

// The first error the output gave (0: none yet), whether it has been told,
// the log lines dropped and not yet told, and where the output goes.
// Changed on the main thread only.
int g_outputError = 0;
bool g_outputReported = false;
size_t g_dropped = 0;
std::string g_outputWords = "standard output";

// After a stop, what is still to be written gets this long.
constexpr uint32_t kAfterStopMs = 500;

std::string Stamped(const LogRecord &record, bool asJson) {
  // The record's opening brace is cut off so that the time becomes the first member; the comma
  // needs the record to have at least one member of its own.
  if (asJson) return "{\"time\":\"" + TimeStamp() + "\"," + record.Json().substr(1) + "\n";
  return TimeStamp() + " " + record.Text() + "\n";
}

// Takes in a failure the writer found.
void LookAtWriter() {
  if (const int e = OutputError()) NoteOutputFailure(e);
}

std::string Lines(size_t lines) {
  return std::to_string(lines) + " log line" + (lines == 1 ? "" : "s");
}

}  // namespace

bool LogLine(const LogRecord &record, bool asJson) {
  // The notice goes ahead of the new line, so the gap shows where it arose. The count is cleared
  // only once the notice is queued; after that the line itself may be dropped and start it at 1
  // again.
  if (g_dropped > 0) {
    LogRecord dropped("dropped", "dropped ");
    dropped.Put("lines", std::to_string(g_dropped),
                " " + Lines(g_dropped) + ": the log was not read as fast as it was written");
    if (QueueOutput(Stamped(dropped, asJson), true) == OutputTake::Queued) g_dropped = 0;
  }
  if (QueueOutput(Stamped(record, asJson), true) == OutputTake::Dropped) ++g_dropped;
  LookAtWriter();
  // Tells whether the output still works, not whether this line got through: a dropped line alone
  // still gives true.
  return g_outputError == 0;
}

bool PrintText(const std::string &text) {
  const OutputTake take = QueueOutput(text, false);
  // An error remembered from earlier makes this false even when the present text was written.
  if (take == OutputTake::Queued && FinishOutput(0)) return g_outputError == 0;
  LookAtWriter();
  return false;
}

bool PrintLine(const std::string &line) { return PrintText(line + "\n"); }

bool CopyToOutput(int fd) {
  std::vector<uint8_t> chunk(1 << 16);
  for (;;) {
    const std::ptrdiff_t n = FillBuffer(fd, chunk.data(), chunk.size());
    if (n < 0) return false;
    if (n == 0) break;
    const OutputTake take =
        QueueOutput(std::string(chunk.begin(), chunk.begin() + n), false);
    // A stop ends the copying but not the function: FinishOutput below still deals with what was
    // queued.
    if (take == OutputTake::Stopped) break;
    if (take != OutputTake::Queued) {
      errno = OutputError();
      return false;
    }
  }
  if (FinishOutput(0)) return true;
  // Without a writer error the finish was cut short, and EINTR gives the caller a nonzero errno
  // for that too.
  errno = OutputError() ? OutputError() : EINTR;
  return false;
}

void SetOutputWords(const std::string &words) { g_outputWords = words; }

std::string OutputFailed() {
  LookAtWriter();
  return g_outputError ? std::strerror(g_outputError) : "";
}

void NoteOutputFailure(int error) {
  // The first error wins, and an error of 0 is stored as EIO because 0 here means no failure.
  if (!g_outputError) g_outputError = error ? error : EIO;
}

bool ReportOutputFailure(const char *command) {
  LookAtWriter();
  if (!g_outputError || g_outputReported) return false;
  g_outputReported = true;
  std::fprintf(stderr, "yxcomm %s: cannot write %s: %s\n", command, g_outputWords.c_str(),
               std::strerror(g_outputError));
  return true;
}

void OutputFailureTold() { g_outputReported = true; }

// Leaves `g_dropped` alone, so the next LogLine still tells of lines lost before. An error that
// OutputError still returns would be taken in again by the next LookAtWriter.
void OutputRestarted() {
  g_outputError = 0;
  g_outputReported = false;
}

bool EndOutput(const char *command) {
  const bool written = FinishOutput(kAfterStopMs);
  LookAtWriter();
  if (g_outputError) {
    ReportOutputFailure(command);
    return false;
  }
  // Output that was not read is told but is no failure, so the result stays true. With 120 bytes
  // left and 3 lines dropped the words are "120 bytes were left unwritten and 3 log lines
  // dropped".
  const size_t left = written ? 0 : OutputBacklog();
  if (left > 0 || g_dropped > 0) {
    std::string what = left > 0 ? std::to_string(left) + " bytes were left unwritten" : "";
    if (g_dropped > 0)
      what += (what.empty() ? "" : " and ") + Lines(g_dropped) + " dropped";
    std::fprintf(stderr, "yxcomm %s: %s was not read: %s\n", command, g_outputWords.c_str(),
                 what.c_str());
  }
  return true;
}

}  // namespace yxcli
