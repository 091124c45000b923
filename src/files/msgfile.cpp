#include "files/msgfile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/paths.h"

namespace yx {
namespace {

void PutLe32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
void PutLe16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
uint32_t GetLe32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t GetLe16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

// A fixed-width text field: zeros with the text over their start.
void PutText(uint8_t *field, const char *text) {
  std::memset(field, 0, kNameFieldSize);
  if (text) std::strncpy(reinterpret_cast<char *>(field), text, kNameFieldSize);
}
// The field's bytes up to its first zero, terminated even when it has none.
void GetText(char out[kNameFieldSize + 1], const uint8_t *field) {
  std::memcpy(out, field, kNameFieldSize);
  out[kNameFieldSize] = '\0';
}

// Copies the header bytes a file held; what it did not hold reads as zero.
template <size_t N>
void Padded(uint8_t (&out)[N], const uint8_t *bytes, size_t n) {
  std::memset(out, 0, N);
  std::memcpy(out, bytes, n < N ? n : N);
}

}  // namespace

void EncodeRequestHeader(uint8_t out[kRequestHeaderSize], int32_t requestId,
                         const char *senderName, uint16_t code) {
  char name[kNameFieldSize];
  FormatResponseName(name, requestId);
  PutLe32(out, uint32_t(requestId));
  PutText(out + 4, name);
  PutText(out + 20, senderName);
  PutLe16(out + 36, code);
}

void EncodeResponseHeader(uint8_t out[kResponseHeaderSize], int32_t requestId,
                          bool finalPart, const char *senderName, uint16_t code) {
  PutLe32(out, uint32_t(requestId));
  PutLe16(out + 4, finalPart ? 0xFFFF : 0x0000);
  PutText(out + 6, senderName);
  PutLe16(out + 22, code);
}

RequestHeader DecodeRequestHeader(const uint8_t *bytes, size_t n) {
  uint8_t h[kRequestHeaderSize];
  Padded(h, bytes, n);
  RequestHeader r;
  r.requestId = int32_t(GetLe32(h));
  GetText(r.responseName, h + 4);
  GetText(r.senderName, h + 20);
  r.code = GetLe16(h + 36);
  return r;
}

ResponseHeader DecodeResponseHeader(const uint8_t *bytes, size_t n) {
  uint8_t h[kResponseHeaderSize];
  Padded(h, bytes, n);
  ResponseHeader r;
  r.requestId = int32_t(GetLe32(h));
  r.finalPart = GetLe16(h + 4);
  GetText(r.senderName, h + 6);
  r.code = GetLe16(h + 22);
  return r;
}

void FormatResponseName(char out[kNameFieldSize], int32_t requestId) {
  std::snprintf(out, kNameFieldSize, "%08ld.rsp", long(requestId));
}

bool FormatHexName(char *out, size_t size, uint32_t value, const char *suffix) {
  int n = std::snprintf(out, size, "%08lx%s", static_cast<unsigned long>(value), suffix);
  return n >= 0 && size_t(n) < size;
}

bool ReplaceExtension(const char *path, const char *suffix, char *out, size_t size) {
  const char *dot = std::strrchr(path, '.');
  if (!dot) return false;
  size_t keep = size_t(dot - path);
  size_t add = std::strlen(suffix);
  if (keep + add >= size) return false;
  std::memcpy(out, path, keep);
  std::memcpy(out + keep, suffix, add + 1);
  return true;
}

MessageWriter::~MessageWriter() { Abort(); }

void FormatTempName(uint32_t index, char out[kTempNameSize]) {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int i = 3; i >= 0; --i) {
    out[i] = kDigits[index % 36];
    index /= 36;
  }
  std::memcpy(out + 4, ".~", 3);
}

namespace {
// ---------------------------------------------------------------- state
// The count of temporary names drawn in this process, the count of own
// numbers (NextOwnNumber: the intake's private names, the probe's test
// files), and (TempSeed) the random number both are drawn from, picked once
// at the first name. The library writes on the host's thread; the counters
// are atomic all the same because a MessageWriter is not tied to that
// thread (a program that links the static library may write from threads of
// its own), and two writers must never draw one name. It costs nothing
// where one thread writes.
std::atomic<uint32_t> tempCounter{0};
std::atomic<uint32_t> ownCounter{0};

// Process ids repeat on the other workstations that share a directory, and
// come back after a crash: names are drawn from a number picked at random
// once per process, with the process id mixed in for the processes that
// inherit it (fork).
uint64_t TempSeed() {
  static const uint64_t seed = plat::RandomNumber();
  return seed;
}

uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

uint32_t TempIndex(uint32_t n) {
  return uint32_t(Mix(TempSeed() ^ (uint64_t(plat::ProcessId()) << 32) ^ n) % kTempNameCount);
}

// Names tried by one Begin when each is taken.
constexpr int kTempAttempts = 16;
}  // namespace

void NextTempName(char out[kTempNameSize]) { FormatTempName(TempIndex(tempCounter + 1), out); }

uint32_t NextOwnNumber() {
  // Counting on from a random start: distinct within the process, and
  // another process's run of numbers overlaps this one's only by chance.
  const uint32_t base = uint32_t(Mix(TempSeed() ^ (uint64_t(plat::ProcessId()) << 32)));
  return base + ++ownCounter;
}

MessageWriter::Start MessageWriter::Begin(const char *dirPath) {
  Abort();
  // A file whose removal failed earlier (a write's, an intake's, a claim's)
  // goes before a new one is made.
  plat::RemoveOwnFilesLeft();
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    char name[kTempNameSize];
    FormatTempName(TempIndex(++tempCounter), name);
    if (!JoinPath(dirPath, name, tempPath_, sizeof tempPath_)) {
      tempPath_[0] = '\0';
      return Start::PathTooLong;
    }
    file_ = plat::CreateNew(tempPath_);
    if (file_ != plat::kNoFile) {
      failed_ = false;
      used_ = 0;
      return Start::Ok;
    }
    // A name taken (by a writer elsewhere, or left by a crashed one) is no
    // reason to wait: the next name is tried at once.
    if (plat::LastError() != EEXIST) break;
  }
  tempPath_[0] = '\0';
  return Start::CreateFailed;
}

bool MessageWriter::Flush() {
  if (used_ > 0 && !failed_) {
    if (plat::Write(file_, buffer_, uint32_t(used_)) != int32_t(used_)) failed_ = true;
  }
  used_ = 0;
  return !failed_;
}

void MessageWriter::Append(const void *data, size_t length) {
  if (file_ == plat::kNoFile || failed_) return;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  if (used_ + length <= sizeof buffer_) {
    std::memcpy(buffer_ + used_, p, length);
    used_ += length;
    return;
  }
  if (!Flush()) return;
  if (length >= sizeof buffer_) {
    // Large bodies go straight to the file, in pieces that fit the API.
    while (length > 0 && !failed_) {
      uint32_t piece = length > 0x40000000u ? 0x40000000u : uint32_t(length);
      if (plat::Write(file_, p, piece) != int32_t(piece)) failed_ = true;
      p += piece;
      length -= piece;
    }
    return;
  }
  std::memcpy(buffer_, p, length);
  used_ = length;
}

bool MessageWriter::AppendFileContent(const char *path) {
  plat::File source = plat::OpenRead(path, plat::Share::DenyWrite);
  if (source == plat::kNoFile) return false;
  uint8_t piece[4096];
  int32_t n;
  while ((n = plat::Read(source, piece, sizeof piece)) > 0) Append(piece, size_t(n));
  plat::Close(source);
  return true;
}

bool MessageWriter::Finish() {
  if (file_ == plat::kNoFile) return tempPath_[0] != '\0' && !failed_;
  bool ok = Flush();
  if (plat::Close(file_) != 0) ok = false;
  file_ = plat::kNoFile;
  if (!ok) Abort();
  return ok;
}

bool MessageWriter::Publish(const char *finalPath, Mode mode) {
  if (file_ == plat::kNoFile) return false;
  if (!Finish()) return false;
  const bool ok = (mode == Mode::Replace ? plat::RenameReplace(tempPath_, finalPath)
                                         : plat::PublishNoReplace(tempPath_, finalPath)) == 0;
  if (!ok) plat::RemoveOwnFile(tempPath_);
  tempPath_[0] = '\0';
  return ok;
}

MessageWriter::Outcome MessageWriter::TryPublish(const char *finalPath) {
  if (!Finish()) return Outcome::Failed;
  if (plat::PublishNoReplace(tempPath_, finalPath) == 0) {
    tempPath_[0] = '\0';
    return Outcome::Published;
  }
  if (plat::LastError() == EEXIST) return Outcome::Taken;
  Abort();
  return Outcome::Failed;
}

bool MessageWriter::Hold(char *out, size_t size) {
  if (file_ != plat::kNoFile && !Finish()) return false;
  if (!tempPath_[0] || failed_) return false;
  const size_t n = std::strlen(tempPath_);
  if (n >= size) return false;
  std::memcpy(out, tempPath_, n + 1);
  tempPath_[0] = '\0';
  return true;
}

MessageWriter::Outcome PublishHeld(const char *heldPath, const char *finalPath) {
  if (plat::PublishNoReplace(heldPath, finalPath) == 0) return MessageWriter::Outcome::Published;
  return plat::LastError() == EEXIST ? MessageWriter::Outcome::Taken
                                     : MessageWriter::Outcome::Failed;
}

void MessageWriter::Abort() {
  if (file_ != plat::kNoFile) {
    plat::Close(file_);
    file_ = plat::kNoFile;
  }
  if (tempPath_[0]) {
    plat::RemoveOwnFile(tempPath_);
    tempPath_[0] = '\0';
  }
}

}  // namespace yx
