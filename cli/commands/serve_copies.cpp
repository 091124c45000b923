#include "commands/serve_copies.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "rules/dump.h"
#include "rules/protocol.h"
#include "system/fileio.h"

namespace yxcli {

std::string CopyDirBase() {
  const char *tmp = getenv("TMPDIR");
  return tmp && *tmp && std::strpbrk(tmp, "=;") == nullptr ? tmp : "/tmp";
}

namespace {

const char kCopyDirPrefix[] = "yxcomm-serve-";

// The process id in a name yxcomm-serve-PID-XXXXXX; 0 when it has none.
pid_t OwnerOf(const std::string &name) {
  const size_t prefix = sizeof kCopyDirPrefix - 1;
  if (name.compare(0, prefix, kCopyDirPrefix) != 0) return 0;
  size_t at = prefix;
  long pid = 0;
  while (at < name.size() && name[at] >= '0' && name[at] <= '9' && pid < 100000000)
    pid = pid * 10 + (name[at++] - '0');
  if (at == prefix || at >= name.size() || name[at] != '-' || name.size() != at + 7) return 0;
  return static_cast<pid_t>(pid);
}

}  // namespace

size_t RemoveOrphanCopyDirs() {
  const std::string base = CopyDirBase();
  DIR *d = opendir(base.c_str());
  if (!d) return 0;
  std::vector<std::string> gone;
  while (struct dirent *entry = readdir(d)) {
    const std::string name = entry->d_name;
    const pid_t pid = OwnerOf(name);
    if (pid <= 0 || pid == getpid()) continue;
    struct stat st;
    const std::string path = base + "/" + name;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
    // EPERM: the process lives, as another user.
    if (kill(pid, 0) == 0 || errno != ESRCH) continue;
    gone.push_back(path);
  }
  closedir(d);
  size_t removed = 0;
  for (const std::string &path : gone)
    if (RemoveCopyDir(path)) ++removed;
  return removed;
}

std::string MakeCopyDir() {
  std::string pattern =
      CopyDirBase() + "/" + kCopyDirPrefix + std::to_string(getpid()) + "-XXXXXX";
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

bool RemoveCopyDir(const std::string &dir) {
  if (dir.empty()) return false;
  DropCopies(dir);
  return rmdir(dir.c_str()) == 0;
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
