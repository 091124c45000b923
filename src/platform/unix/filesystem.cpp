// What a directory's file system offers: the types the backend treats apart,
// asked of statfs, and the answers by which a file system refuses a step.
#include "platform/unix/filesystem.h"

#include <cerrno>
#include <sys/statfs.h>

#include "platform/unix/syscalls.h"

namespace yx::plat::unix_fs {
namespace {

// Every file-system type the backend treats apart, with what it lacks.
struct FileSystemType {
  unsigned long magic;  // statfs's f_type
  bool tellsChanges;    // inotify hears changes made by other machines
  bool inodesNameFiles; // one inode number for all names of a file
  bool staleLookups;    // a client's cache may answer lookups
};
constexpr FileSystemType kTypes[] = {
    {0x65735546ul, false, false, true},  // FUSE (sshfs and the like)
    {0x6969ul, false, true, true},       // NFS
    {0x517Bul, false, true, true},       // SMB
    {0xFF534D42ul, false, true, true},   // CIFS
    {0xFE534D42ul, false, true, true},   // SMB2
    {0x01021997ul, false, true, true},   // 9p
    {0x00C36400ul, false, true, true},   // Ceph
    {0x5346414Ful, false, true, true},   // AFS
    {0x73757245ul, false, true, true},   // Coda
};

// The table's entry for the file system of `path`; null for a type the
// backend takes as it comes, and when the type cannot be asked.
const FileSystemType *TypeOf(const char *path) {
  struct statfs fs {};
  if (unix_sys::Sys().statfs(path, &fs) != 0) return nullptr;
  for (const FileSystemType &t : kTypes)
    if (static_cast<unsigned long>(fs.f_type) == t.magic) return &t;
  return nullptr;
}

}  // namespace

bool TellsChanges(const char *path) {
  const FileSystemType *t = TypeOf(path);
  return t == nullptr || t->tellsChanges;
}

bool InodesNameFiles(const char *path) {
  const FileSystemType *t = TypeOf(path);
  return t == nullptr || t->inodesNameFiles;
}

bool LookupsMayBeStale(const char *path) {
  const FileSystemType *t = TypeOf(path);
  return t != nullptr && t->staleLookups;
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
