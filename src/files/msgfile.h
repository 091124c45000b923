// The two message files, byte for byte, their names, and the writer that
// publishes a file only once it is whole.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/paths.h"
#include "platform/platform.h"

namespace yx {

constexpr size_t kRequestHeaderSize = 38;
constexpr size_t kResponseHeaderSize = 24;
constexpr size_t kNameFieldSize = 16;

// Decoded headers: every text terminated within its buffer, every field a
// short file did not fill is zero (texts empty).
struct RequestHeader {
  int32_t requestId;
  char responseName[kNameFieldSize + 1];
  char senderName[kNameFieldSize + 1];
  uint16_t code;
};
struct ResponseHeader {
  int32_t requestId;
  uint16_t finalPart;
  char senderName[kNameFieldSize + 1];
  uint16_t code;
};

void EncodeRequestHeader(uint8_t out[kRequestHeaderSize], int32_t requestId,
                         const char *senderName, uint16_t code);
void EncodeResponseHeader(uint8_t out[kResponseHeaderSize], int32_t requestId,
                          bool finalPart, const char *senderName, uint16_t code);
// `n` is how many bytes of the header the file held (may be short).
RequestHeader DecodeRequestHeader(const uint8_t *bytes, size_t n);
ResponseHeader DecodeResponseHeader(const uint8_t *bytes, size_t n);

// "%08ld.rsp" of the id (13 characters for 9 digits, so 16 bytes hold any).
void FormatResponseName(char out[kNameFieldSize], int32_t requestId);
// "%08lx" of `value` followed by `suffix` (".rs!", ".tst"), into `size` bytes.
// False when it did not fit.
bool FormatHexName(char *out, size_t size, uint32_t value, const char *suffix);
// `path` cut at its last "." and continued with `suffix` (".@@@", ".qqq").
// False when `path` has no "." or the result did not fit.
bool ReplaceExtension(const char *path, const char *suffix, char *out, size_t size);

// Temporary names of the writer below: four characters of 0-9 and a-z,
// then ".~", six in all. Never longer than a mailbox name (a socket name
// has at most six characters), so a message can be written wherever the
// name it is published under fits; the dot keeps it apart from every
// mailbox, ".~" from every other name of the protocol, and one case of
// letters from names that differ only in case. 36^4 names: two writers
// rarely pick one name, and the exclusive create makes it harmless.
constexpr size_t kTempNameSize = 7;
constexpr uint32_t kTempNameCount = 36u * 36u * 36u * 36u;
void FormatTempName(uint32_t index, char out[kTempNameSize]);
// The name the next Begin of this process tries first.
void NextTempName(char out[kTempNameSize]);

// The number of the next "%08lx" name this process makes for a file of its
// own in a shared directory (the probe's test file, an intake's private
// name). Drawn as the temporary names are, from a number picked at random
// once per process and the process id, so that processes in one
// millisecond, on one machine or several, or one restarted after a crash,
// rarely meet on a name; one process never repeats a number within 2^32.
uint32_t NextOwnNumber();

// Writes a message file under a temporary name in its directory and makes
// it visible under its real name only when it is whole.
class MessageWriter {
 public:
  MessageWriter() = default;
  MessageWriter(const MessageWriter &) = delete;
  MessageWriter &operator=(const MessageWriter &) = delete;
  ~MessageWriter();  // aborts an unfinished file

  enum class Start { Ok, CreateFailed, PathTooLong };
  // Creates the temporary file in `dirPath`, under another name at once
  // while a name is taken. CreateFailed may pass (a busy or briefly
  // unreachable directory); PathTooLong never will.
  Start Begin(const char *dirPath);
  // Appends bytes; a failed write is remembered and fails Publish.
  void Append(const void *data, size_t length);
  // Appends the whole content of the file at `path`, opened for reading
  // with writes denied to others. False (nothing appended) when it cannot
  // be opened; a read error ends the content there.
  bool AppendFileContent(const char *path);

  enum class Mode { Replace, NoReplace };
  // Writes out, closes and renames into place. On any failure the
  // temporary file is removed and false returned: nothing half-written is
  // ever visible.
  bool Publish(const char *finalPath, Mode mode);
  // Publish with Mode::NoReplace that can be tried again: while the name
  // is taken (the file system's own answer, never a lookup, which a network
  // mount may answer from a stale cache) the whole file is kept, closed,
  // for the next attempt, and Taken returned. Failed is Publish's false:
  // the temporary file removed.
  enum class Outcome { Published, Taken, Failed };
  Outcome TryPublish(const char *finalPath);
  // After TryPublish said Taken, or in its place: writes out and closes
  // the file (removed on failure) and hands it over to the caller, who publishes it later with PublishHeld and removes it with
  // plat::RemoveOwnFile when it gives up. Its path goes to `out`, and the
  // writer forgets it. False (nothing handed over) when the writer holds no
  // such file or the path does not fit.
  bool Hold(char *out, size_t size);
  void Abort();

 private:
  bool Flush();
  // Writes out and closes the file; false (the file removed) on failure.
  bool Finish();
  plat::File file_ = plat::kNoFile;
  bool failed_ = false;
  size_t used_ = 0;
  char tempPath_[kPathSize] = {};
  uint8_t buffer_[4096];
};

// Publishes a file handed over by MessageWriter::Hold under `finalPath`,
// never replacing what lies there: Published (the held file is gone),
// Taken (the name is another file's now; the held file stays for the next
// attempt), or Failed (any other failure; the held file stays, for the
// caller to remove).
MessageWriter::Outcome PublishHeld(const char *heldPath, const char *finalPath);

}  // namespace yx
