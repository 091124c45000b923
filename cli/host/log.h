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
  // A further directory's name: "dirName" (null for the main one), and
  // " dir=NAME" or " dir=(main)" in the line.
  LogRecord &Dir(const std::optional<std::string> &dirName);
  // A body of bytes: "body":"..." when printable, else "bodyHex":"..."; in
  // the line, with `shown`, " text " quoted or " hex " and the bytes.
  LogRecord &Body(const uint8_t *bytes, size_t length, bool shown);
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
// False when standard output failed.
bool LogLine(const LogRecord &record, bool asJson);

// Prints a line to standard output and flushes it, so that output read
// through a pipe or a file arrives as it happens. False when standard
// output could not be written (then and from then on: see OutputFailed).
bool PrintLine(const std::string &line);

// Standard output failed (a full disk, a closed pipe, a closed descriptor):
// the system's words for the first failure, "" while it works.
std::string OutputFailed();
// Notes a failure of standard output found elsewhere (a final flush).
void NoteOutputFailure(int error);
// Reports the failure on standard error, once per process; true when it
// did so now.
bool ReportOutputFailure(const char *command);

}  // namespace yxcli
