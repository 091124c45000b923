// The bounded string helpers every room uses for paths and names, and the
// sizes of the buffers they are built in.
#pragma once

#include <cstddef>

#include "platform/platform.h"

namespace yx {

using plat::kPathSize;
// The smaller buffers in which the exchange builds the paths of a
// transfer's local file and the cleanup's pattern and paths: 255 characters
// and a terminator. Peers build them so; a longer path is refused there.
constexpr size_t kShortPathSize = 256;

// strncpy with `size` as the count, then the last byte set to zero: at most
// size - 1 characters and a terminator. `size` must be at least 1.
void CopyBounded(char *dst, const char *src, size_t size);

// dir, a separator unless dir ends in one (an empty dir does not), file.
// Returns false when the result did not fit in `size` bytes; `out` then
// holds the cut, terminated text, which callers must not use as a path.
bool JoinPath(const char *dir, const char *file, char *out, size_t size);

// ASCII letters compared without regard to case. Null equals only null.
bool EqualNoCase(const char *a, const char *b);

}  // namespace yx
