// The few ways yxcomm reads and writes files, each written once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace yxcli {

// Reads into `buf` until `size` bytes are there, the file ends or a read
// fails (an interrupted read is repeated). Returns how many bytes are
// there, or -1 when a read failed (errno says why).
ssize_t FillBuffer(int fd, uint8_t *buf, size_t size);

// Writes all `length` bytes (an interrupted or short write is continued).
// False when a write failed or took nothing; errno says why.
bool WriteAll(int fd, const uint8_t *data, size_t length);

// Up to `size` first bytes of the regular file at `path`, opened without
// following a link or waiting (a FIFO never blocks). False, with *got 0,
// when the file is not there, is not a regular file or cannot be opened;
// *got tells how much was read otherwise.
bool ReadHead(const std::string &path, uint8_t *buf, size_t size, size_t *got);

}  // namespace yxcli
