// What yxcomm prints a line at a time: a line for people, or one JSON
// object, both made from the same fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace yxcli {

// One line in its two forms. Each field is given once, with what it adds to
// each form, so that the text and the JSON object cannot drift apart.
class LogRecord {
 public:
  // `event` is the object's "event" (none when empty); `head` starts the text.
  LogRecord(const std::string &event, const std::string &head);

  // A field: "key":json in the object (none when `key` is empty), and
  // `text` added to the line as it is.
  LogRecord &Put(const std::string &key, const std::string &json, const std::string &text);
  // A number: "key":N, and " name=N" in the line (nothing when `name` is empty).
  LogRecord &Number(const std::string &key, const char *name, long long value);
  // A name from a peer or a file: "key":"...", and " name=" quoted in the line.
  LogRecord &Name(const std::string &key, const char *name, const std::string &value);
  // A name in the object as JsonNameMembers gives it ("keyHex" too when it
  // is not UTF-8), and `text` added to the line as it is.
  LogRecord &NameField(const std::string &key, const std::string &value, const std::string &text);
  // A further directory's name: "dirName" (null for the main one), and
  // " dir=NAME" or " dir=(main)" in the line.
  LogRecord &Dir(const std::optional<std::string> &dirName);
  // A body of bytes: "body":"..." when printable, else "bodyHex":"..."; in
  // the line, with `shown`, " text " quoted or " hex " and the bytes. Of a
  // body longer than `limit` only its first `limit` bytes are there, with
  // "bodyShown" telling how many, and the line how many more there were.
  LogRecord &Body(const uint8_t *bytes, size_t length, bool shown,
                  size_t limit = static_cast<size_t>(-1));
  // Words for people only.
  LogRecord &Words(const std::string &text);

  std::string Text() const { return text_; }
  std::string Json() const { return json_ + "}"; }
  std::string Line(bool json) const { return json ? Json() : Text(); }

 private:
  std::string text_;
  std::string json_;  // "{" and the fields so far, without the closing brace
};

// "2026-12-24T07:20:00.123Z": the time in UTC, to the millisecond.
std::string TimeStamp();
// A log line of serve and watch: the time first ("time" in the object).
// It never waits for the reader: while the backlog is full (1 MiB that
// nobody read) lines are dropped and counted, and the next line that fits
// is preceded by a "dropped" line that says how many went. False when the
// output failed.
bool LogLine(const LogRecord &record, bool asJson);

// Prints a line to standard output and waits until it is written, so that
// output read through a pipe or a file arrives as it happens, and in order
// with standard error. A stop signal ends the wait. False when standard
// output could not be written (then and from then on: see OutputFailed) or
// a stop came first.
bool PrintLine(const std::string &line);
// The same for text that holds its own line feeds.
bool PrintText(const std::string &text);

// Hands what `fd` holds from where it stands to standard output, and waits
// until it is written. False with errno when a read or a write failed, or
// EINTR when a stop signal came first.
bool CopyToOutput(int fd);

// Where the output goes, in words: "standard output" until a command
// writes its log to a file.
void SetOutputWords(const std::string &words);

// Standard output failed (a full disk, a closed pipe, a closed descriptor):
// the system's words for the first failure, "" while it works.
std::string OutputFailed();
// Notes a failure of standard output found elsewhere (a final flush).
void NoteOutputFailure(int error);
// Reports the failure on standard error, once per process; true when it
// did so now.
bool ReportOutputFailure(const char *command);
// Marks the failure as told: the command said it in words of its own.
void OutputFailureTold();
// The output opened anew (a log file reopened): an earlier failure is
// forgotten, and a new one is told again.
void OutputRestarted();
// The end of a run: waits for what is still to be written (after a stop
// signal at most half a second more), and says on standard error, as
// `command`, what could not be written. False when the output failed.
bool EndOutput(const char *command);

}  // namespace yxcli
