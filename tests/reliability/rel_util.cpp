/*
 * Collects what the communicator reports and builds and reads the files that the tests compare.
 * Open registers Record as the socket's callback; Record appends to the list behind Events, which
 * Count and OfKind filter. That list grows across calls until a test clears it.
 */
#include "rel_util.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include "files/msgfile.h"

namespace reltest {

std::vector<Event> &Events() {
  // One list per process: what a forked child records never reaches its parent, so such tests
  // write a report file.
  static std::vector<Event> events;
  return events;
}

void YXAPI Record(int32_t kind, const CommEvent *e) {
  if (kind == CE_IDLE) return;
  Event r{kind, e->requestId, "", e->length, e->lastPart};
  // The bytes are copied so they outlive the callback; with null data or no length the string
  // stays empty.
  if (e->data && e->length > 0) r.data.assign(static_cast<const char *>(e->data), size_t(e->length));
  Events().push_back(r);
}

size_t Count(int32_t kind) { return OfKind(kind).size(); }

std::vector<Event> OfKind(int32_t kind) {
  std::vector<Event> out;
  for (const Event &e : Events())
    if (e.kind == kind) out.push_back(e);
  return out;
}

YXCOMM Open(const std::string &dir, const char *socket, int32_t asyncTimeoutMs) {
  std::string config = "CommDir=" + dir + ";AsyncRequestTimeout=" + std::to_string(asyncTimeoutMs) +
                       ";MessageScanTime=1";
  YXCOMM h = YxCommCreate(0, config.c_str());
  if (h && YxCommCreateSocket(h, 1, socket, Record) != 1) return nullptr;
  return h;
}

std::vector<uint8_t> RequestBytes(int32_t id, const std::string &responseName,
                                  const std::string &sender, uint16_t code,
                                  const std::string &body) {
  std::vector<uint8_t> b(yx::kRequestHeaderSize, 0);
  yx::EncodeRequestHeader(b.data(), id, sender.c_str(), code);
  // Replaces the encoder's name field, bytes 4 to 19, with the caller's name: "SERVER" gives 6
  // bytes and 10 zeros, and 16 or more characters leave no terminator.
  std::memset(b.data() + 4, 0, 16);
  std::memcpy(b.data() + 4, responseName.data(), std::min<size_t>(16, responseName.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

std::vector<uint8_t> ResponseBytes(int32_t id, bool finalPart, const std::string &sender,
                                   uint16_t code, const std::string &body) {
  std::vector<uint8_t> b(yx::kResponseHeaderSize, 0);
  yx::EncodeResponseHeader(b.data(), id, finalPart, sender.c_str(), code);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

std::string PeerProgram() { return YXPEER; }

std::vector<std::string> Lines(const std::string &path) {
  std::vector<std::string> out;
  // A file that cannot be opened gives no lines, so a test may poll before its peer has written.
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> LinesWith(const std::string &path, const std::string &prefix) {
  std::vector<std::string> out;
  for (const std::string &l : Lines(path))
    if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
  return out;
}

}  // namespace reltest
