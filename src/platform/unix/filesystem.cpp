// What a directory's file system offers: the types the backend treats apart,
// asked of statfs, and the answers by which a file system refuses a step.
#include "platform/unix/filesystem.h"

#include <cerrno>
#include <sys/statfs.h>

#include "platform/unix/syscalls.h"

namespace yx::plat::unix_fs {
namespace {

// Every file-system type the backend treats apart, with what it lacks.
// Each is a network client's: its lookups a client's cache may answer, and
// inotify never hears the changes other machines make there.
struct FileSystemType {
  unsigned long magic;   // statfs's f_type
  bool inodesNameFiles;  // one inode number for all names of a file
};
constexpr FileSystemType kTypes[] = {
    {0x65735546ul, false},  // FUSE (sshfs and the like)
    {0x6969ul, true},       // NFS
    {0x517Bul, true},       // SMB
    {0xFF534D42ul, true},   // CIFS
    {0xFE534D42ul, true},   // SMB2
    {0x01021997ul, true},   // 9p
    {0x00C36400ul, true},   // Ceph
    {0x5346414Ful, true},   // AFS
    {0x73757245ul, true},   // Coda
};

// The table's entry for the file system of `path`; null for a type the
// backend takes as it comes, and when the type cannot be asked (then
// *asked, where given, is false).
const FileSystemType *TypeOf(const char *path, bool *asked = nullptr) {
  struct statfs fs {};
  const bool ok = unix_sys::Sys().statfs(path, &fs) == 0;
  if (asked != nullptr) *asked = ok;
  if (!ok) return nullptr;
  for (const FileSystemType &t : kTypes)
    if (static_cast<unsigned long>(fs.f_type) == t.magic) return &t;
  return nullptr;
}

}  // namespace

bool InodesNameFiles(const char *path) {
  const FileSystemType *t = TypeOf(path);
  return t == nullptr || t->inodesNameFiles;
}

int NetworkClientNow(const char *path) {
  bool asked = false;
  const FileSystemType *t = TypeOf(path, &asked);
  return t != nullptr ? 1 : asked ? 0 : -1;
}

bool FlagRefused(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

// A FUSE SMB client says EPERM, others EIO.
bool LinkRefused(int error) {
  return error == EPERM || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP ||
         error == EIO;
}

bool FileSystemChanged(int error) {
  return error == ESTALE || error == ENOTCONN || error == ENODEV || error == ENXIO ||
         error == EIO;
}

}  // namespace yx::plat::unix_fs
