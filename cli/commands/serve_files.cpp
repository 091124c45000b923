#include "commands/serve_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/transfer.h"
#include "rules/protocol.h"
#include "rules/text.h"
#include "system/fileio.h"
#include "system/rootpath.h"

namespace yxcli {

namespace {

// The remote name at the start of a file request's body, up to its zero.
bool RemoteName(const Event &e, std::string *name, size_t *end) {
  const uint8_t *zero = static_cast<const uint8_t *>(std::memchr(e.data.data(), 0, e.data.size()));
  if (!zero) return false;
  *end = static_cast<size_t>(zero - e.data.data());
  name->assign(reinterpret_cast<const char *>(e.data.data()), *end);
  return true;
}

// The remote name of a file request, resolved inside `root`. False when
// the answer is a refusal (already put into `a`); a directory part that
// does not exist is answered with `missing`.
bool LocateRemote(Answer &a, const std::string &root, uint16_t missing, std::string *remote,
                  size_t *end, RootedName *where) {
  std::string why;
  const Event &e = a.req;
  if (!RemoteName(e, remote, end)) {
    AddText(a, kStatusMalformed, "");
    return false;
  }
  if (root.empty()) {
    AddText(a, kStatusNoRoot, *remote);
    return false;
  }
  RootCheck check = ResolveInRoot(root, *remote, where, &why);
  if (check == RootCheck::Ok) return true;
  if (check == RootCheck::Refused)
    AddText(a, kStatusBadName, *remote + ": " + why);
  else
    AddText(a, missing, *remote + (why.empty() ? "" : ": " + why));
  return false;
}

}  // namespace

void ServeFetch(Answer &a, const std::string &root) {
  std::string remote;
  size_t end = 0;
  RootedName where;
  if (!LocateRemote(a, root, kStatusNotFound, &remote, &end, &where)) return;
  int fd = openat(where.dirFd, where.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return AddText(a, kStatusNotFound, remote);
    if (errno == ELOOP) return AddText(a, kStatusBadName, remote + ": a symbolic link");
    return AddText(a, kStatusUnreadable, remote + ": " + std::strerror(errno));
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return AddText(a, kStatusUnreadable, remote + ": not a regular file");
  }
  ssize_t have = ReadPart(fd, a.current, 0);
  if (have < 0) {
    int err = errno;
    close(fd);
    return AddText(a, kStatusUnreadable, remote + ": " + std::strerror(err));
  }
  if (have == 0) {
    close(fd);
    return AddText(a, kStatusEmpty, remote);
  }
  a.fd = fd;
  a.fetch = true;
  a.code = 0;
  a.what = "fetch " + Quoted(remote);
}

void ServeSend(Answer &a, const std::string &root, bool noClobber) {
  std::string remote;
  size_t end = 0;
  RootedName where;
  if (!LocateRemote(a, root, kStatusWriteFailed, &remote, &end, &where)) return;
  const Event &e = a.req;
  struct stat existing;
  const bool exists = fstatat(where.dirFd, where.leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && S_ISLNK(existing.st_mode))
    return AddText(a, kStatusBadName, remote + ": a symbolic link");
  const char kKept[] = ": a file of that name exists, and serve keeps it (--no-clobber)";
  if (exists && noClobber) return AddText(a, kStatusWriteFailed, remote + kKept);
  // Written under a short temporary name beside it and renamed into place,
  // so the file appears whole and a name that fits its directory always
  // fits; the rename replaces a link, never follows it.
  std::string temp = PartTempName();
  int fd = openat(where.dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0644);
  if (fd < 0) return AddText(a, kStatusWriteFailed, remote + ": " + std::strerror(errno));
  const uint8_t *content = e.data.data() + end + 1;
  size_t length = e.data.size() - end - 1;
  bool written = WriteAll(fd, content, length);
  int saved = errno;
  if (close(fd) != 0) written = false;
  // Without clobbering, the rename never replaces: a file that came under
  // the name since the look above stays too.
  // Where the flag is refused, a hard link is the step that never replaces.
  int placed = -1;
  if (written && !noClobber) {
    placed = renameat(where.dirFd, temp.c_str(), where.dirFd, where.leaf.c_str());
  } else if (written) {
    placed =
        renameat2(where.dirFd, temp.c_str(), where.dirFd, where.leaf.c_str(), RENAME_NOREPLACE);
    if (placed != 0 && errno == EINVAL) {
      placed = linkat(where.dirFd, temp.c_str(), where.dirFd, where.leaf.c_str(), 0);
      if (placed == 0) unlinkat(where.dirFd, temp.c_str(), 0);
    }
  }
  if (placed != 0) {
    if (written) saved = errno;
    unlinkat(where.dirFd, temp.c_str(), 0);
    if (written && saved == EEXIST && noClobber) return AddText(a, kStatusWriteFailed, remote + kKept);
    return AddText(a, kStatusWriteFailed, remote + ": " + std::strerror(saved));
  }
  std::string text = "stored " + remote + " (" + std::to_string(length) + " bytes)";
  if (e.data.size() >= kRequestIntake)
    text += "; it filled the whole request intake and may have been cut";
  a.ready.push_back({kStatusOk, std::vector<uint8_t>(text.begin(), text.end()), true});
  a.code = kStatusOk;
  a.what = "stored " + Quoted(remote) + " (" + std::to_string(length) + " bytes)";
}

}  // namespace yxcli
