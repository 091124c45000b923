// Creation from any configuration text, then the directory table through
// the exports: names and paths of any length, read back into buffers of
// any size.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "yxcomm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string all(reinterpret_cast<const char *>(data), size);
  // Returns the text up to the next zero and moves the offset past it. Without a further zero it
  // takes the rest and leaves the offset at the end, so later calls give empty strings: "a\0b"
  // yields config "a", name "b" and an empty path.
  auto take = [&all](size_t *at) {
    size_t zero = all.find('\0', *at);
    std::string s = all.substr(*at, zero == std::string::npos ? std::string::npos : zero - *at);
    *at = zero == std::string::npos ? all.size() : zero + 1;
    return s;
  };
  size_t at = 0;
  const std::string config = take(&at);
  const std::string name = take(&at);
  const std::string path = take(&at);
  // Between 1 and 256 from the next byte, never 0, so there is room for a terminator.
  const size_t outSize = at < all.size() ? uint8_t(all[at]) + 1u : 260;

  YXCOMM h = YxCommCreate(0, config.c_str());
  if (!h) return 0;
  std::unique_ptr<char[]> out(new char[outSize]);
  YxCommGetCommDir(h, nullptr, out.get(), int32_t(outSize));
  if (strnlen(out.get(), outSize) >= outSize) __builtin_trap();

  const int32_t added = YxCommAddCommDir(h, name.c_str(), path.c_str());
  if (added != 0 && added != 1) __builtin_trap();
  // Both limits count the zero: 127 and 259 characters are the longest accepted.
  if (added && (name.size() >= 128 || path.size() >= 260)) __builtin_trap();
  YxCommGetCommDir(h, name.c_str(), out.get(), int32_t(outSize));
  if (strnlen(out.get(), outSize) >= outSize) __builtin_trap();
  // Compares only as much of the path as came back: for "/a/b/", "/a/b" passes and "/a/c" traps.
  if (added && !name.empty() && outSize > path.size() &&
      std::string(out.get()) != path.substr(0, std::strlen(out.get())))
    __builtin_trap();
  YxCommDestroy(h);
  return 0;
}
