// What yxcomm's own peers agree on beyond the file layouts: the limits of a
// receiving side and the statuses of file-transfer answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace yxcli {

// A receiver takes at most this many body bytes of a request; for a file
// send that covers the remote name, its zero byte and the content.
constexpr size_t kRequestIntake = 4096;
// A requester's scan takes at most this many body bytes of one response part.
constexpr size_t kResponseIntake = 16384;

// The longest path the library takes for a file, directory and name together.
constexpr size_t kLibraryPathMax = 259;

// The longest path of a transfer's own file (the second name of a file
// fetch or send) that the library takes, directory included.
constexpr size_t kLocalPathMax = 255;

// A receiving side keeps at most this many characters of a response name.
constexpr size_t kResponseNameMax = 12;

// The response name the library's senders give a request: "%08ld.rsp" of
// its id, as far as a receiving side keeps it.
std::string DefaultResponseName(int32_t requestId);

// Request codes that ask for a file transfer, as they are in the file.
constexpr int32_t kWireFileFetch = 1;
constexpr int32_t kWireFileSend = 2;

// The status of a file-transfer answer: the code of its first part, and the
// first two body bytes of every later part of a fetch. 0 means that content
// follows; anything else that none does, and the body says why in words.
enum TransferStatus : uint16_t {
  kStatusOk = 0,
  kStatusNoRoot = 1,       // the server keeps no files
  kStatusBadName = 2,      // the remote name is not a plain path inside the files
  kStatusNotFound = 3,
  kStatusUnreadable = 4,   // not a regular file, or reading it failed
  kStatusEmpty = 5,        // the file exists and is empty: no part can carry nothing
  kStatusWriteFailed = 6,  // storing a sent file failed
  kStatusMalformed = 7,    // the request body is not a remote name and its zero byte
  // The library's own, in a blocking requester's buffer: it could not
  // create the file it was to write the content into.
  kStatusNotCreated = 0x6666,
};

// Words for a status, for messages.
const char *StatusWords(uint32_t status);

}  // namespace yxcli
