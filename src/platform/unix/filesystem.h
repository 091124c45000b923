// What a directory's file system offers, as far as the Linux backend needs
// to know: one table of the file-system types it treats apart, and the
// error numbers by which a file system says it lacks a step.
#pragma once

namespace yx::plat::unix_fs {

// False on file systems that never tell changes made elsewhere (network and
// FUSE mounts): a watch there would hold and stay silent. True when the type
// cannot be asked (the watch itself then tells).
bool TellsChanges(const char *path);

// False on file systems that number inodes per name rather than per file
// (FUSE ones such as sshfs, whose protocol carries no inode numbers): two
// names of one file never compare equal there. True when the type cannot be
// asked.
bool InodesNameFiles(const char *path);

// True on network clients' mounts (FUSE, NFS, SMB, ...), whose lookups a
// cache may answer with what another client has changed since; their
// listings are fresh. False when the type cannot be asked.
bool LookupsMayBeStale(const char *path);

// renameat2 answers these when the file system (or kernel) lacks the flag.
bool FlagRefused(int error);

// link() answers these on a file system without hard links.
bool LinkRefused(int error);

// Errors after which what was learnt of a directory's file system may be
// stale: the mount went away, or another one is there now.
bool FileSystemChanged(int error);

}  // namespace yx::plat::unix_fs
