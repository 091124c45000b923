// What a directory's file system offers, as far as the Linux backend needs
// to know: one table of the file-system types it treats apart, and the
// error numbers by which a file system says it lacks a step.
#pragma once

namespace yx::plat::unix_fs {

// False on file systems that number inodes per name rather than per file
// (FUSE ones such as sshfs, whose protocol carries no inode numbers): two
// names of one file never compare equal there. True when the type cannot be
// asked.
bool InodesNameFiles(const char *path);

// Whether `path` is on a network client's mount (FUSE, NFS, SMB, ...), as
// statfs tells now: its lookups a cache may answer with what another client
// has changed since, while its listings are fresh; and it never tells
// changes made elsewhere, so that a watch there would hold and stay silent.
// 1 for such a mount, 0 for another, -1 when the type cannot be asked.
// Callers ask NetworkClient, which keeps the answer.
int NetworkClientNow(const char *path);

// NetworkClientNow of a directory, asked once and kept with the directory's
// move ways (moves.cpp), until a move fails in a way that says the file
// system changed. A directory whose type cannot be asked counts as this
// machine's own (its lookup or its watch then fails by itself), and is
// asked again the next time.
bool NetworkClient(const char *dirPath);
// The kept answer alone, never asking the system: true only while the
// directory is known as a network client's mount.
bool KnownNetworkClient(const char *dirPath);

// renameat2 answers these when the file system (or kernel) lacks the flag.
bool FlagRefused(int error);

// link() answers these on a file system without hard links.
bool LinkRefused(int error);

// Errors after which what was learnt of a directory's file system may be
// stale: the mount went away, or another one is there now.
bool FileSystemChanged(int error);

}  // namespace yx::plat::unix_fs
