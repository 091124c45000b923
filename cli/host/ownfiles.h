// The files a transfer of yxcomm makes itself: its own short names in a
// communication directory, temporary names beside LOCAL, and moving a
// finished file into place.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace yxcli {

// `name` in `dir` ("" for the current directory).
std::string Join(const std::string &dir, const std::string &name);

// A name for a file of our own in a communication directory, "y", four hex
// digits and ".yx": it has a dot, so it is never a socket's mailbox, it is
// no other file of the exchange, and it is short, so that it fits beside
// the longest directory path the start-up check takes.
constexpr size_t kOwnNameSize = 8;
std::string FreshName(const std::string &dirPath);
// Creates a file of our own under a fresh name in `dirPath` (never one that
// is there), readable by this user only: it holds a user's file on its way
// (a push's copy, a blocking fetch's content). Its descriptor, or -1 with
// errno set.
int ReserveName(const std::string &dirPath, std::string *name);
// Whether `name` has the form of such a name.
bool IsOwnFileName(const std::string &name);

// LOCAL "-": a fetched file's content goes to standard output, once whole.
inline bool ToStdout(const std::string &local) { return local == "-"; }
// LOCAL as the messages name it.
inline std::string LocalWords(const std::string &local) {
  return ToStdout(local) ? "standard output" : local;
}

// A short name, new in this process, that a file is written under before
// it is renamed into place beside its final name: ".yxpart-PID-N", N from
// a start of the process's own, so that a leftover of a killed run with the
// same process id (PID 1 in a container) seldom has it.
std::string PartTempName();
// Calls `create` with such names until one is free, as mkstemp does: a
// name that is taken (EEXIST) is passed by. Its descriptor, the name in
// *name, or -1 with errno set.
int CreateUnderFreshName(const std::function<int(const std::string &)> &create,
                         std::string *name);
// Creates a new temporary, rw------- (CreatePrivate), under a free name in
// the directory of `path`, or for standard output ("-") in $TMPDIR (/tmp
// when unset). Its descriptor and path in *temp, or -1 with errno set.
int CreateTempBeside(const std::string &path, std::string *temp);

// Moves a finished file to `to`. Across file systems it is copied under a
// temporary name beside `to` first and renamed into place, so that a copy
// that fails (a full disk) leaves an earlier `to` as it was. The file takes
// the permissions (and owner, where this user may) of the `to` it
// replaces, or the umask's for a new one (GiveModeOf). False with
// why, `to` untouched, when it could not be done. To standard output ("-")
// it is copied there and removed.
bool MoveInto(const std::string &from, const std::string &to, std::string *why);
// An empty file at `path`, made like any other: a new file renamed into
// place; nothing for standard output.
bool MakeEmpty(const std::string &path, std::string *why);

}  // namespace yxcli
