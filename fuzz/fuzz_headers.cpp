// Header decoders and the name helpers, on bytes as a file or a peer gives
// them: short headers, fields without a zero, names of any length. Every
// output buffer is an exact-size heap block, so one byte past it is caught.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "files/msgfile.h"
#include "core/dirtable.h"

namespace {

uint32_t Le32(const uint8_t *h) {
  return uint32_t(h[0]) | uint32_t(h[1]) << 8 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 24;
}

// The field as the decoder must give it: its bytes up to the first zero,
// zero-padded where the file was short, at most 16 characters.
std::string Field(const uint8_t *padded) {
  size_t n = 0;
  while (n < yx::kNameFieldSize && padded[n]) ++n;
  return std::string(reinterpret_cast<const char *>(padded), n);
}

void CheckHeaders(const uint8_t *data, size_t size) {
  // Exact copy: the decoder may not read beyond what the file held.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(bytes.get(), data, size);
  uint8_t padded[64] = {};
  std::memcpy(padded, data, size < sizeof padded ? size : sizeof padded);

  yx::RequestHeader rq = yx::DecodeRequestHeader(bytes.get(), size);
  if (uint32_t(rq.requestId) != Le32(padded)) __builtin_trap();
  if (rq.responseName != Field(padded + 4)) __builtin_trap();
  if (rq.senderName != Field(padded + 20)) __builtin_trap();
  if (rq.code != (padded[36] | padded[37] << 8)) __builtin_trap();

  yx::ResponseHeader rs = yx::DecodeResponseHeader(bytes.get(), size);
  if (uint32_t(rs.requestId) != Le32(padded)) __builtin_trap();
  if (rs.finalPart != (padded[4] | padded[5] << 8)) __builtin_trap();
  if (rs.senderName != Field(padded + 6)) __builtin_trap();
  if (rs.code != (padded[22] | padded[23] << 8)) __builtin_trap();

  // What is decoded encodes back to the same fields.
  uint8_t out[yx::kResponseHeaderSize];
  yx::EncodeResponseHeader(out, rs.requestId, rs.finalPart != 0, rs.senderName, rs.code);
  yx::ResponseHeader again = yx::DecodeResponseHeader(out, sizeof out);
  if (again.requestId != rs.requestId || std::strcmp(again.senderName, rs.senderName) ||
      again.code != rs.code || (again.finalPart != 0) != (rs.finalPart != 0))
    __builtin_trap();
}

void CheckNames(const uint8_t *data, size_t size) {
  // Layout: size byte, then two texts split at the first zero.
  if (size < 1) return;
  size_t outSize = data[0] + 1u;  // 1..256
  std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  size_t zero = rest.find('\0');
  std::string a = rest.substr(0, zero);
  std::string b = zero == std::string::npos ? "" : rest.substr(zero + 1);
  b = b.substr(0, b.find('\0'));

  std::unique_ptr<char[]> out(new char[outSize]);
  yx::CopyBounded(out.get(), a.c_str(), outSize);
  if (std::strlen(out.get()) != std::min(a.size(), outSize - 1)) __builtin_trap();

  bool joined = yx::JoinPath(a.c_str(), b.c_str(), out.get(), outSize);
  if (std::strlen(out.get()) >= outSize) __builtin_trap();
  if (joined && std::string(out.get()).find(b) == std::string::npos) __builtin_trap();

  (void)yx::ReplaceExtension(a.c_str(), b.c_str(), out.get(), outSize);
  if (std::strlen(out.get()) >= outSize) __builtin_trap();
  uint32_t value = size >= 5 ? Le32(data + 1) : 0;
  if (yx::FormatHexName(out.get(), outSize, value, b.c_str()) &&
      std::strlen(out.get()) != 8 + b.size())
    __builtin_trap();

  // A name a peer sends is a path only when this says it is plain.
  if (yx::plat::IsPlainFileName(a.c_str())) {
    if (a.empty() || a == "." || a == ".." || a.find_first_of("/\\:") != std::string::npos)
      __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  CheckHeaders(data, size);
  CheckNames(data, size);
  return 0;
}
