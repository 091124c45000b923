// Decoding request and response files from their bytes alone.
//
// The decoder takes a pointer and a length and never reads outside them:
// it sees files that peers wrote, that are still being written, or that
// are not message files at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace yxcli {

enum class MessageKind { Request, Response };

constexpr size_t kRequestHeaderSize = 38;   // id, response name, sender, code
constexpr size_t kResponseHeaderSize = 24;  // id, final flag, sender, code
constexpr size_t kNameFieldSize = 16;

struct DecodedMessage {
  MessageKind kind = MessageKind::Request;
  size_t fileLength = 0;
  // False when the file is shorter than its header; no field is decoded then.
  bool headerComplete = false;
  int32_t requestId = 0;
  std::string responseName;  // requests only
  bool responseNameTerminated = true;
  std::string senderName;
  bool senderNameTerminated = true;
  uint16_t finalPart = 0;  // responses only; nonzero means final
  uint16_t code = 0;
  size_t bodyOffset = 0;
  size_t bodyLength = 0;
  // How many body bytes lie at bytes + bodyOffset when only the start of
  // the file was read; everything when left as it is.
  size_t shownBody = static_cast<size_t>(-1);
};

size_t HeaderSize(MessageKind kind);

// The little-endian fields every message file and answer buffer holds.
uint16_t Le16(const uint8_t *p);
int32_t Le32(const uint8_t *p);

// Decodes `length` bytes at `bytes` as a message of `kind`.
DecodedMessage DecodeMessage(const uint8_t *bytes, size_t length, MessageKind kind);

// Tells the kind from a file name: a name without a dot is a socket's
// mailbox (a request), ".rsp", ".rs!" and ".@@@" are responses and their
// claims, ".rq!" is a request its receiver took in, ".req" the carbon copy
// of a request. False when the name says nothing.
bool KindFromName(const std::string &path, MessageKind *kind);

// How much of a body the text form shows before it says how much is left.
constexpr size_t kTextBodyLimit = 4096;

// Human-readable form, several lines, each ending in a line feed.
std::string FormatText(const DecodedMessage &message, const uint8_t *bytes,
                       const std::string &label);
// One JSON object on one line, without the line feed. The body is
// included up to kTextBodyLimit bytes, as text when printable and as hex
// otherwise; "bodyLength" tells its whole length, "bodyShown" what is there.
std::string FormatJson(const DecodedMessage &message, const uint8_t *bytes,
                       const std::string &label);

// A one-line summary for directory listings. `available` is how many body
// bytes lie at bytes + bodyOffset when only the start of a file was read.
std::string Summary(const DecodedMessage &message, const uint8_t *bytes,
                    size_t available = static_cast<size_t>(-1));

}  // namespace yxcli
