// Files, renames and removals: the Windows file calls and the run-time
// library's rename, remove and _access.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <io.h>
#include <stdlib.h>

#include "platform/ownfile.h"
#include "platform/win/win.h"

namespace yx::plat {
namespace {

// ---------------------------------------------------------------- state
// The calling thread's last failure: its errno value, and the system's own
// code of it; per thread, as the system's own last error is.
thread_local int t_lastError = 0;
thread_local DWORD t_systemError = 0;

// The run-time library keeps the system's code of its last failure beside
// errno; that code tells a sharing violation from a real refusal, which
// errno (EACCES for both) does not.
DWORD RuntimeSystemError() { return static_cast<DWORD>(_doserrno); }

// errno's value for a system error code, for the calls that are not the run
// time's own (CreateFile, MoveFileEx); the same mapping the run-time
// library makes.
int ErrnoOf(DWORD systemError) {
  switch (systemError) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    // Not the run time's: the backend's own refusals, as Linux names them.
    case ERROR_BAD_FILE_TYPE:
      return ENXIO;
    case ERROR_ARITHMETIC_OVERFLOW:
      return EOVERFLOW;
    default:
      return EINVAL;
  }
}

}  // namespace

namespace win {
int FailWith(DWORD systemError) {
  t_systemError = systemError;
  t_lastError = ErrnoOf(systemError);
  return -1;
}
}  // namespace win

namespace {
using win::FailWith;

// Keeps the failure of a call made through the run-time library.
void FailRuntime() {
  t_systemError = RuntimeSystemError();
  t_lastError = errno;
}

// The failure of the system call just made; -1.
int Failed() { return FailWith(::GetLastError()); }

File FromHandle(HANDLE h) {
  return h == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<File>(h);
}

// kNoFile is INVALID_HANDLE_VALUE, which is also the handle of the current
// process: it must never reach a call that would take it as such.
HANDLE ToHandle(File f) { return reinterpret_cast<HANDLE>(f); }

// The sharing of _lcreat and of _lopen's OF_SHARE_DENY_NONE, and of
// OF_SHARE_DENY_WRITE. The system handle is kept whole (the _l functions'
// HFILE is 32 bits, too small for a handle on 64-bit Windows), so their
// CreateFile forms are called directly.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kShareRead = FILE_SHARE_READ;

// Only a file on a disk is taken: a name that leads to a device (the
// console, a serial port, NUL) or a pipe, a directory, or a link or
// junction itself (readers open without following one) is closed again and
// fails as a file that cannot be opened.
bool KeepIfDiskFile(HANDLE h) {
  if (h == INVALID_HANDLE_VALUE) {
    Failed();
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  const bool disk = ::GetFileType(h) == FILE_TYPE_DISK &&
                    ::GetFileInformationByHandle(h, &info) &&
                    (info.dwFileAttributes &
                     (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  if (!disk) {
    ::CloseHandle(h);
    FailWith(ERROR_BAD_FILE_TYPE);
  }
  return disk;
}

// A call given no path fails as the system fails one given a bad parameter.
File NoPath() {
  FailWith(ERROR_INVALID_PARAMETER);
  return kNoFile;
}

}  // namespace

// _lcreat(path, 0): create or empty, for reading and writing.
File Create(const char *path) {
  if (path == nullptr) return NoPath();
  const HANDLE h = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return KeepIfDiskFile(h) ? FromHandle(h) : kNoFile;
}

// _lcreat has no exclusive form; the sharing is the one _lcreat gives.
File CreateNew(const char *path) {
  if (path == nullptr) return NoPath();
  const HANDLE h = ::CreateFileA(path, GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) Failed();
  return FromHandle(h);
}

// _lopen(path, OF_READ | OF_SHARE_DENY_NONE or OF_SHARE_DENY_WRITE).
File OpenRead(const char *path, Share share) {
  if (path == nullptr) return NoPath();
  // A file taken the moment it was published can still be held by the
  // publisher's move for a moment (under Wine its handle outlives the
  // rename that a peer already sees): the sharing policy of deletes and
  // renames applies. A link under the name is opened itself rather than
  // followed.
  HANDLE h = INVALID_HANDLE_VALUE;
  win::WithSharingRetry([&](DWORD *systemError) {
    h = ::CreateFileA(path, GENERIC_READ, share == Share::DenyWrite ? kShareRead : kShareAll,
                      nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) return true;
    *systemError = ::GetLastError();
    return false;
  });
  return KeepIfDiskFile(h) ? FromHandle(h) : kNoFile;
}

File OpenCreate(const char *path) {
  if (path == nullptr) return NoPath();
  // What OpenFile(OF_CREATE) does - create or empty, for reading and
  // writing, the system's error code on failure - without its limit of 128
  // characters to a path: a communication directory may have 259.
  const HANDLE h = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) Failed();
  return FromHandle(h);
}

int32_t Read(File f, void *buffer, uint32_t count) {
  if (f == kNoFile) return FailWith(ERROR_INVALID_HANDLE);
  if (buffer == nullptr && count > 0) return FailWith(ERROR_INVALID_PARAMETER);
  if (count > static_cast<uint32_t>(INT32_MAX)) count = INT32_MAX;
  DWORD n = 0;
  if (!::ReadFile(ToHandle(f), buffer, count, &n, nullptr)) return Failed();
  return static_cast<int32_t>(n);
}

int32_t Write(File f, const void *buffer, uint32_t count) {
  if (f == kNoFile) return FailWith(ERROR_INVALID_HANDLE);
  if ((buffer == nullptr && count > 0) || count > static_cast<uint32_t>(INT32_MAX))
    return FailWith(ERROR_INVALID_PARAMETER);
  if (count == 0) return 0;
  DWORD n = 0;
  if (!::WriteFile(ToHandle(f), buffer, count, &n, nullptr)) return Failed();
  if (n != count) return FailWith(ERROR_DISK_FULL);  // a part is no success
  return static_cast<int32_t>(n);
}

int32_t Seek(File f, int32_t offset, int origin) {
  // The origins are FILE_BEGIN, FILE_CURRENT and FILE_END.
  if (f == kNoFile) return FailWith(ERROR_INVALID_HANDLE);
  if (origin < 0 || origin > 2) return FailWith(ERROR_INVALID_PARAMETER);
  LONG high = offset < 0 ? -1 : 0;  // the offset, sign-extended to 64 bits
  ::SetLastError(NO_ERROR);
  const DWORD low = ::SetFilePointer(ToHandle(f), offset, &high, static_cast<DWORD>(origin));
  if (low == INVALID_SET_FILE_POINTER && ::GetLastError() != NO_ERROR) return Failed();
  if (high != 0 || low > static_cast<DWORD>(INT32_MAX))
    return FailWith(ERROR_ARITHMETIC_OVERFLOW);  // beyond what we report
  return static_cast<int32_t>(low);
}

int32_t Close(File f) {
  if (f == kNoFile) return FailWith(ERROR_INVALID_HANDLE);
  return ::CloseHandle(ToHandle(f)) ? 0 : Failed();
}

namespace {
// The run time's rename never replaces an existing file on Windows, in one
// step of the file system: this is the claim. Under Wine it is a test
// followed by the host's plain rename, and a look at the new name after
// it: a peer on the host system that took `to` away at once makes Wine
// report the move it made as failed.
// An own file's failure to move is judged against whether it was there: a
// source that was not there to begin with is a failure all the same. A
// shared source's "not found" stands (nearly every claim finds no part).
int MoveNoReplace(const char *from, const char *to, bool ownSource) {
  if (from == nullptr || to == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  const bool hadSource = ownSource && ::GetFileAttributesA(from) != INVALID_FILE_ATTRIBUTES;
  const bool ok = win::WithSharingRetry([&](DWORD *systemError) {
    if (std::rename(from, to) == 0) return true;
    FailRuntime();
    *systemError = t_systemError;
    return (!ownSource || hadSource) && MovedAfterAll(from, to, ownSource, hadSource);
  });
  return ok ? 0 : -1;
}
}  // namespace

int RenameNoReplace(const char *from, const char *to) { return MoveNoReplace(from, to, false); }

int PublishNoReplace(const char *ownFile, const char *to) { return MoveNoReplace(ownFile, to, true); }

// The rename is one step here, with no reservation to leave alone.
int RenameFilledNoReplace(const char *from, const char *to) { return RenameNoReplace(from, to); }

// Windows renames without replacing on every file system it mounts.
MoveWay DirectoryMoveWay(const char * /*dirPath*/, bool /*publish*/) { return MoveWay::Rename; }

int RenameReplace(const char *from, const char *to) {
  if (from == nullptr || to == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  // Wine reports the move as failed when a peer on the host system took
  // the new name away while the move was finishing. A source that was not
  // there to begin with is a failure all the same.
  const bool hadSource = ::GetFileAttributesA(from) != INVALID_FILE_ATTRIBUTES;
  const bool ok = win::WithSharingRetry([&](DWORD *systemError) {
    if (::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING)) return true;
    *systemError = ::GetLastError();
    FailWith(*systemError);
    return hadSource && MovedAfterAll(from, to, true, true);
  });
  return ok ? 0 : -1;
}

// The run time's remove is DeleteFile: it never deletes a directory.
int RemoveFile(const char *path) {
  if (path == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  const bool ok = win::WithSharingRetry([&](DWORD *systemError) {
    if (std::remove(path) == 0) return true;
    FailRuntime();
    *systemError = t_systemError;
    return false;
  });
  return ok ? 0 : -1;
}

int RemoveFileOnce(const char *path) {
  if (path == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  if (std::remove(path) == 0) return 0;
  FailRuntime();
  return -1;
}

// The redirector asks the server for every exclusive create and every move
// that never replaces, whatever its caches of names hold: the move is the
// test on every directory here.
bool ListedOnShare(const char * /*path*/) { return false; }

int Access(const char *path, int mode) {
  if (path == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  if (::_access(path, mode) == 0) return 0;
  FailRuntime();
  return -1;
}

namespace {
bool StampOfHandle(HANDLE h, FileStamp *stamp) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return Failed() == 0;
  stamp->volume = info.dwVolumeSerialNumber;
  stamp->file = uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  stamp->size = uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  stamp->written = uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32 |
                   info.ftLastWriteTime.dwLowDateTime;
  return true;
}
}  // namespace

bool StampOfFile(File f, FileStamp *stamp) {
  if (stamp == nullptr) return NoPath() != kNoFile;
  if (f == kNoFile) return FailWith(ERROR_INVALID_HANDLE) == 0;
  return StampOfHandle(ToHandle(f), stamp);
}

bool StampOfPath(const char *path, FileStamp *stamp) {
  if (path == nullptr || stamp == nullptr) return NoPath() != kNoFile;
  // No access asked for: the attributes only, whoever holds the file.
  const HANDLE h = ::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Failed() == 0;
  const bool ok = StampOfHandle(h, stamp);
  ::CloseHandle(h);
  return ok;
}

PathKind KindOfPath(const char *path, uint64_t *size) {
  if (path == nullptr) {
    NoPath();
    return PathKind::None;
  }
  // The attributes of the name itself: a link is not followed.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExA(path, GetFileExInfoStandard, &data)) {
    Failed();
    return PathKind::None;
  }
  if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    return PathKind::Other;
  if (size != nullptr) *size = uint64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
  return PathKind::Regular;
}

int LastError() { return t_lastError; }

void SetLastError(int error) { t_lastError = error; }

uint32_t LastSystemError() { return static_cast<uint32_t>(t_systemError); }

ErrorKeeper::ErrorKeeper() : error_(t_lastError), systemError_(t_systemError) {}

ErrorKeeper::~ErrorKeeper() {
  t_lastError = error_;
  t_systemError = static_cast<DWORD>(systemError_);
}

uint32_t ErrorNotFound() { return ERROR_PATH_NOT_FOUND; }

uint32_t ErrorNameTooLong() { return ERROR_FILENAME_EXCED_RANGE; }

}  // namespace yx::plat
