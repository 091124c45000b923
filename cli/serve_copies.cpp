#include "serve_copies.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "dump.h"
#include "fileio.h"
#include "protocol.h"

namespace yxcli {

std::string MakeCopyDir() {
  const char *tmp = getenv("TMPDIR");
  std::string base = tmp && *tmp && std::strpbrk(tmp, "=;") == nullptr ? tmp : "/tmp";
  std::string pattern = base + "/yxcomm-serve-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) return "";
  std::string dir = buf.data();
  if (dir.size() > 200) {
    rmdir(dir.c_str());
    return "";
  }
  return dir;
}

void RemoveCopyDir(const std::string &dir) {
  if (dir.empty()) return;
  DropCopies(dir);
  rmdir(dir.c_str());
}

bool LearnResponseName(const std::string &dir, const Event &e, std::string *name) {
  if (dir.empty()) return false;
  bool found = false;
  DIR *d = opendir(dir.c_str());
  if (!d) return false;
  while (struct dirent *entry = readdir(d)) {
    std::string n = entry->d_name;
    if (n == "." || n == "..") continue;
    std::string path = dir + "/" + n;
    if (!found && n.size() > 4 && n.compare(n.size() - 4, 4, ".req") == 0) {
      uint8_t h[kRequestHeaderSize];
      size_t got = 0;
      if (ReadHead(path, h, sizeof h, &got) && got == sizeof h) {
        DecodedMessage m = DecodeMessage(h, sizeof h, MessageKind::Request);
        if (m.requestId == e.requestId && m.senderName == e.peerName) {
          // The receiving side keeps at most 12 characters of it.
          *name = m.responseName.substr(0, kResponseNameMax);
          found = true;
        }
      }
    }
    // Reached for entries that match and those that do not, also after the match, so no copy stays
    // behind for a later event.
    unlink(path.c_str());
  }
  closedir(d);
  return found;
}

void DropCopies(const std::string &dir) {
  if (dir.empty()) return;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *entry = readdir(d)) {
      std::string n = entry->d_name;
      if (n != "." && n != "..") unlink((dir + "/" + n).c_str());
    }
    closedir(d);
  }
}

}  // namespace yxcli
