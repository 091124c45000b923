// The dump command's decoder and its three text forms, on any bytes: the
// files it is pointed at may be half-written, foreign or not messages at all.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "rules/dump.h"
#include "rules/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(bytes.get(), data, size);
  for (auto kind : {yxcli::MessageKind::Request, yxcli::MessageKind::Response}) {
    yxcli::DecodedMessage m = yxcli::DecodeMessage(bytes.get(), size, kind);
    if (m.fileLength != size) __builtin_trap();
    if (m.headerComplete) {
      if (m.bodyOffset != yxcli::HeaderSize(kind)) __builtin_trap();
      if (m.bodyOffset + m.bodyLength != size) __builtin_trap();
      if (m.senderName.size() > yxcli::kNameFieldSize) __builtin_trap();
      if (m.responseName.size() > yxcli::kNameFieldSize) __builtin_trap();
    } else if (size >= yxcli::HeaderSize(kind)) {
      __builtin_trap();
    }
    std::string text = yxcli::FormatText(m, bytes.get(), "f");
    std::string json = yxcli::FormatJson(m, bytes.get(), "f");
    std::string line = yxcli::Summary(m, bytes.get());
    if (text.empty() || text.back() != '\n') __builtin_trap();
    if (json.empty() || json.front() != '{' || json.back() != '}') __builtin_trap();
    if (json.find('\n') != std::string::npos) __builtin_trap();
    // Whatever bytes the names hold, the object is UTF-8 throughout.
    if (!yxcli::IsUtf8(json)) __builtin_trap();
    if (line.find('\n') != std::string::npos) __builtin_trap();
  }
  // Names too: any path may be given.
  yxcli::MessageKind kind;
  std::string name(reinterpret_cast<const char *>(data), size);
  (void)yxcli::KindFromName(name, &kind);
  return 0;
}
