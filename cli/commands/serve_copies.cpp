/*
 * Makes, reads and clears the private directories in which copies of requests arrive. MakeCopyDir
 * puts the process id into the directory's name, and a later run's RemoveOrphanCopyDirs reads it
 * back through OwnerOf to find directories whose process has ended. Both start from CopyDirBase,
 * so leftovers are found only while that gives the same place. In between, LearnResponseName and
 * DropCopies empty the directory without removing it.
 */
#include "commands/serve_copies.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "rules/dump.h"
#include "rules/protocol.h"
#include "rules/text.h"
#include "system/system.h"

namespace yxcli {

std::string CopyDirBase() {
  const std::string tmp = UserTempDirectory();
  // A temporary directory whose path holds "=" or ";" is passed over for the default one, just
  // like an unset one.
  return !tmp.empty() && tmp.find_first_of("=;") == std::string::npos ? tmp
                                                                       : DefaultTempDirectory();
}

namespace {

const char kCopyDirPrefix[] = "yxcomm-serve-";
// The longest private directory the configuration takes with room to spare.
constexpr size_t kCopyDirMax = 200;

// The process id in a name yxcomm-serve-PID-XXXXXX; 0 when it has none.
long OwnerOf(const std::string &name) {
  const size_t prefix = sizeof kCopyDirPrefix - 1;
  if (name.compare(0, prefix, kCopyDirPrefix) != 0) return 0;
  size_t at = prefix;
  long pid = 0;
  // The bound ends the loop after nine digits at most (leading zeros aside), so the number fits a
  // 32-bit long; a tenth digit then fails the test for "-" below.
  while (at < name.size() && name[at] >= '0' && name[at] <= '9' && pid < 100000000)
    pid = pid * 10 + (name[at++] - '0');
  // Exactly a dash and six characters must follow the digits: in yxcomm-serve-4711-ab12CD the
  // prefix ends at 13, the digits at 17, and the size is 24.
  if (at == prefix || at >= name.size() || name[at] != '-' || name.size() != at + 7) return 0;
  return pid;
}

}  // namespace

size_t RemoveOrphanCopyDirs() {
  const std::string base = CopyDirBase();
  std::vector<std::string> names;
  if (!ListNames(base, &names)) return 0;
  std::vector<std::string> gone;
  for (const std::string &name : names) {
    const long pid = OwnerOf(name);
    if (pid <= 0 || pid == ProcessId()) continue;
    FileFacts facts;
    const std::string path = base + "/" + name;
    // A matching name proves nothing by itself, since others can create entries in a shared
    // temporary directory: it must be a directory and belong to this user.
    if (!LookAt(path, &facts) || !facts.directory || !facts.mine) continue;
    if (!ProcessGone(pid)) continue;
    gone.push_back(path);
  }
  size_t removed = 0;
  for (const std::string &path : gone)
    if (RemoveCopyDir(path)) ++removed;
  return removed;
}

std::string MakeCopyDir(std::string *why) {
  const std::string base = CopyDirBase();
  std::string dir =
      MakeUniqueDirectory(base + "/" + kCopyDirPrefix + std::to_string(ProcessId()) + "-");
  if (dir.empty()) {
    *why = "cannot make its private directory in " + Quoted(base) + ": " + std::strerror(errno);
    return "";
  }
  // The length is tested on the finished name, so the directory exists by now and has to go again;
  // 200 characters still pass.
  if (dir.size() > kCopyDirMax) {
    RemoveDirectory(dir);
    *why = "its private directory " + Quoted(dir) + " would be longer than " +
           std::to_string(kCopyDirMax) + " characters";
    return "";
  }
  return dir;
}

bool RemoveCopyDir(const std::string &dir) {
  if (dir.empty()) return false;
  DropCopies(dir);
  return RemoveDirectory(dir);
}

bool LearnResponseName(const std::string &dir, const Event &e, std::string *name) {
  if (dir.empty()) return false;
  bool found = false;
  std::vector<std::string> names;
  if (!ListNames(dir, &names)) return false;
  for (const std::string &n : names) {
    std::string path = dir + "/" + n;
    if (!found && n.size() > 4 && n.compare(n.size() - 4, 4, ".req") == 0) {
      uint8_t h[kRequestHeaderSize];
      size_t got = 0;
      if (ReadHead(path, h, sizeof h, &got) && got == sizeof h) {
        DecodedMessage m = DecodeMessage(h, sizeof h, MessageKind::Request);
        // The sender is compared as well as the id, so an equal id from another peer does not
        // match.
        if (m.requestId == e.requestId && m.senderName == e.peerName) {
          // The receiving side keeps at most 12 characters of it.
          *name = m.responseName.substr(0, kResponseNameMax);
          found = true;
        }
      }
    }
    // This stands outside the tests: short, foreign and already matched files go too, so a copy
    // can be read by one call only.
    RemoveFile(path);
  }
  return found;
}

void DropCopies(const std::string &dir) {
  if (dir.empty()) return;
  std::vector<std::string> names;
  ListNames(dir, &names);
  for (const std::string &n : names) RemoveFile(dir + "/" + n);
}

}  // namespace yxcli
