#include "rules/dump.h"

#include <algorithm>
#include <cstdio>

#include "rules/text.h"
#include "system/system.h"

namespace yxcli {

namespace {

const char *KindWord(MessageKind kind) {
  return kind == MessageKind::Request ? "request" : "response";
}

std::string BodyText(const uint8_t *body, size_t length, size_t limit, bool countRest = true) {
  size_t shown = length < limit ? length : limit;
  std::string out;
  if (IsPrintable(body, shown)) {
    out = "text " + Quoted(reinterpret_cast<const char *>(body), shown);
  } else {
    out = "hex " + Hex(body, shown);
  }
  if (shown < length && countRest) out += " ... (" + std::to_string(length - shown) + " more bytes)";
  return out;
}

std::string NameNote(bool terminated) { return terminated ? "" : " (no zero byte in its 16 bytes)"; }

}  // namespace

int32_t Le32(const uint8_t *p) {
  uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  return static_cast<int32_t>(v);
}

uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

size_t HeaderSize(MessageKind kind) {
  return kind == MessageKind::Request ? kRequestHeaderSize : kResponseHeaderSize;
}

DecodedMessage DecodeMessage(const uint8_t *bytes, size_t length, MessageKind kind) {
  DecodedMessage m;
  m.kind = kind;
  m.fileLength = length;
  size_t header = HeaderSize(kind);
  if (bytes == nullptr || length < header) return m;
  m.headerComplete = true;
  m.requestId = Le32(bytes);
  if (kind == MessageKind::Request) {
    m.responseName = FieldText(bytes + 4, kNameFieldSize, &m.responseNameTerminated);
    m.senderName = FieldText(bytes + 20, kNameFieldSize, &m.senderNameTerminated);
    m.code = Le16(bytes + 36);
  } else {
    m.finalPart = Le16(bytes + 4);
    m.senderName = FieldText(bytes + 6, kNameFieldSize, &m.senderNameTerminated);
    m.code = Le16(bytes + 22);
  }
  m.bodyOffset = header;
  m.bodyLength = length - header;
  return m;
}

bool KindFromName(const std::string &path, MessageKind *kind) {
  size_t slash = path.find_last_of(kPathSeparators);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return false;
  size_t dot = name.find_last_of('.');
  if (dot == std::string::npos) {
    *kind = MessageKind::Request;
    return true;
  }
  std::string ext = name.substr(dot + 1);
  for (auto &c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext == "rsp" || ext == "rs!" || ext == "@@@") {
    *kind = MessageKind::Response;
    return true;
  }
  if (ext == "req" || ext == "rq!") {
    *kind = MessageKind::Request;
    return true;
  }
  return false;
}

std::string FormatText(const DecodedMessage &m, const uint8_t *bytes, const std::string &label) {
  std::string out = label + ": " + KindWord(m.kind) + " file, " + std::to_string(m.fileLength) +
                    " bytes\n";
  if (!m.headerComplete) {
    out += "  too short for its header: " + std::to_string(m.fileLength) + " of " +
           std::to_string(HeaderSize(m.kind)) + " bytes\n";
    if (m.fileLength > 0) out += "  bytes        " + Hex(bytes, m.fileLength) + "\n";
    return out;
  }
  out += "  requestId    " + std::to_string(m.requestId) + "\n";
  if (m.kind == MessageKind::Request) {
    out += "  responseName " + Quoted(m.responseName) + NameNote(m.responseNameTerminated) + "\n";
  } else {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%04x", m.finalPart);
    out += std::string("  finalPart    ") + buf + (m.finalPart ? " (final part)" : " (more parts follow)") + "\n";
  }
  out += "  senderName   " + Quoted(m.senderName) + NameNote(m.senderNameTerminated) + "\n";
  out += "  code         " + std::to_string(m.code) + "\n";
  out += "  body         " + std::to_string(m.bodyLength) + " bytes";
  if (m.bodyLength > 0) {
    size_t have = std::min(m.bodyLength, m.shownBody);
    out += ", " + BodyText(bytes + m.bodyOffset, have, kTextBodyLimit, false);
    size_t shown = std::min(have, kTextBodyLimit);
    if (shown < m.bodyLength)
      out += " ... (" + std::to_string(m.bodyLength - shown) + " more bytes)";
  }
  out += "\n";
  return out;
}

std::string FormatJson(const DecodedMessage &m, const uint8_t *bytes, const std::string &label) {
  std::string out = "{" + JsonNameMembers("file", label) + ",\"kind\":\"" + KindWord(m.kind) +
                    "\",\"size\":" + std::to_string(m.fileLength);
  if (!m.headerComplete) {
    out += ",\"truncated\":true,\"headerSize\":" + std::to_string(HeaderSize(m.kind)) +
           ",\"hex\":\"" + Hex(bytes, m.fileLength) + "\"}";
    return out;
  }
  out += ",\"requestId\":" + std::to_string(m.requestId);
  if (m.kind == MessageKind::Request) {
    out += "," + JsonNameMembers("responseName", m.responseName);
    if (!m.responseNameTerminated) out += ",\"responseNameTerminated\":false";
  } else {
    out += ",\"finalPart\":" + std::to_string(m.finalPart) +
           ",\"final\":" + (m.finalPart ? "true" : "false");
  }
  out += "," + JsonNameMembers("senderName", m.senderName);
  if (!m.senderNameTerminated) out += ",\"senderNameTerminated\":false";
  out += ",\"code\":" + std::to_string(m.code) + ",\"bodyLength\":" + std::to_string(m.bodyLength);
  const uint8_t *body = bytes + m.bodyOffset;
  size_t shown = std::min(std::min(m.bodyLength, m.shownBody), kTextBodyLimit);
  if (shown < m.bodyLength) out += ",\"bodyShown\":" + std::to_string(shown);
  if (IsPrintable(body, shown))
    out += ",\"body\":" + JsonString(reinterpret_cast<const char *>(body), shown);
  else
    out += ",\"bodyHex\":\"" + Hex(body, shown) + "\"";
  out += "}";
  return out;
}

std::string Summary(const DecodedMessage &m, const uint8_t *bytes, size_t available) {
  if (!m.headerComplete)
    return std::string(KindWord(m.kind)) + ", " + std::to_string(m.fileLength) +
           " bytes, shorter than its header";
  std::string out;
  if (m.kind == MessageKind::Request) {
    out = "request " + std::to_string(m.requestId) + " from " + Quoted(m.senderName) +
          ", code " + std::to_string(m.code) + ", answer expected in " + Quoted(m.responseName);
  } else {
    out = "response to request " + std::to_string(m.requestId) + " from " + Quoted(m.senderName) +
          ", code " + std::to_string(m.code) + (m.finalPart ? ", final part" : ", more parts follow");
  }
  out += ", body " + std::to_string(m.bodyLength) + " bytes";
  size_t have = available < m.bodyLength ? available : m.bodyLength;
  if (have > 0) {
    out += " " + BodyText(bytes + m.bodyOffset, have, 40, false) +
           (m.bodyLength > 40 ? " ..." : "");
  }
  return out;
}

}  // namespace yxcli
