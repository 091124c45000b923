#include "commands/serve_files.h"

#include <cerrno>
#include <cstring>

#include "host/ownfiles.h"
#include "rules/protocol.h"
#include "rules/text.h"
#include "system/rootpath.h"
#include "system/system.h"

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
  int fd = where.OpenToRead();
  if (fd < 0) {
    if (errno == ENOENT) return AddText(a, kStatusNotFound, remote);
    if (errno == ELOOP) return AddText(a, kStatusBadName, remote + ": a symbolic link");
    return AddText(a, kStatusUnreadable, remote + ": " + std::strerror(errno));
  }
  FileFacts facts;
  if (!LookAtOpen(fd, &facts) || !facts.regular) {
    CloseFile(fd);
    return AddText(a, kStatusUnreadable, remote + ": not a regular file");
  }
  std::ptrdiff_t have = ReadPart(fd, a.current, 0);
  int err = errno;
  CloseFile(fd);
  if (have < 0) return AddText(a, kStatusUnreadable, remote + ": " + std::strerror(err));
  if (have == 0) return AddText(a, kStatusEmpty, remote);
  a.remote = remote;
  a.device = facts.device;
  a.inode = facts.inode;
  a.offset = static_cast<uint64_t>(have);
  a.more = true;
  a.fetch = true;
  a.code = 0;
  a.what = "fetch " + Quoted(remote);
}

int ReopenFetch(const Answer &a, const std::string &root, std::string *why) {
  RootedName where;
  if (ResolveInRoot(root, a.remote, &where, why) != RootCheck::Ok) {
    if (why->empty()) *why = std::strerror(ENOENT);
    return -1;
  }
  int fd = where.OpenToRead();
  if (fd < 0) {
    *why = std::strerror(errno);
    return -1;
  }
  FileFacts facts;
  if (!LookAtOpen(fd, &facts) || facts.device != a.device || facts.inode != a.inode) {
    CloseFile(fd);
    *why = "another file came under its name while it was sent";
    return -1;
  }
  if (!SeekTo(fd, a.offset)) {
    *why = std::strerror(errno);
    CloseFile(fd);
    return -1;
  }
  return fd;
}

void ServeSend(Answer &a, const std::string &root, bool noClobber) {
  std::string remote;
  size_t end = 0;
  RootedName where;
  if (!LocateRemote(a, root, kStatusWriteFailed, &remote, &end, &where)) return;
  const Event &e = a.req;
  FileFacts existing;
  const bool exists = where.LookAt(&existing);
  if (exists && existing.link)
    return AddText(a, kStatusBadName, remote + ": a symbolic link");
  const char kKept[] = ": a file of that name exists, and serve keeps it (--no-clobber)";
  if (exists && noClobber) return AddText(a, kStatusWriteFailed, remote + kKept);
  // Written under a short temporary name beside it and renamed into place,
  // so the file appears whole and a name that fits its directory always
  // fits; the rename replaces a link, never follows it.
  std::string temp;
  int fd = CreateUnderFreshName([&](const std::string &n) { return where.CreateBeside(n); }, &temp);
  if (fd < 0) return AddText(a, kStatusWriteFailed, remote + ": " + std::strerror(errno));
  const uint8_t *content = e.data.data() + end + 1;
  size_t length = e.data.size() - end - 1;
  bool written = WriteAll(fd, content, length);
  int saved = errno;
  if (!CloseFile(fd)) written = false;
  // Without clobbering, the rename never replaces: a file that came under
  // the name since the look above stays too.
  const bool placed = written && where.PlaceAs(temp, !noClobber);
  if (!placed) {
    if (written) saved = errno;
    where.RemoveBeside(temp);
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
