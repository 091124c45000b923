#include "commands/serve_answer.h"

#include <cstring>

#include "rules/protocol.h"
#include "rules/text.h"
#include "system/system.h"

namespace yxcli {

const char *DirArg(const Event &e) { return e.dirName ? e.dirName->c_str() : nullptr; }

void AddText(Answer &a, uint16_t status, const std::string &why) {
  std::string text = std::string(StatusWords(status)) + (why.empty() ? "" : ": " + why);
  a.ready.push_back({status, std::vector<uint8_t>(text.begin(), text.end()), true});
  a.code = status;
  // The reason holds the peer's remote name: quoted for the log.
  a.what = std::string(StatusWords(status)) + (why.empty() ? "" : ": " + Quoted(why));
}

std::ptrdiff_t ReadPart(int fd, std::vector<uint8_t> &buf, size_t offset) {
  buf.resize(kResponseIntake);
  std::ptrdiff_t got = FillBuffer(fd, buf.data() + offset, buf.size() - offset);
  if (got < 0) return -1;
  buf.resize(offset + static_cast<size_t>(got));
  return static_cast<std::ptrdiff_t>(buf.size());
}

void DropRecord(const Event &e) {
  YxCommSendAnswerPart(Comm(), DirArg(e), e.peerName.c_str(), e.requestId, 0, nullptr, 0, 1);
}

}  // namespace yxcli
