// Files by descriptor and by path, the lock files of the mailboxes' turns.
// Paths are in the ANSI code page, as the library's are; descriptors are
// the C run-time's, over handles that no child inherits.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "system/system.h"
#include "system/win/win.h"

namespace yxcli {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

bool FactsOfHandle(HANDLE h, FileFacts *out) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return win::Failed();
  const bool reparse = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  const DWORD type = ::GetFileType(h);
  out->directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  out->link = reparse;
  out->regular = type == FILE_TYPE_DISK && !out->directory && !reparse;
  out->size = (uintmax_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  FILE_BASIC_INFO basic;
  const LARGE_INTEGER changed =
      ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)
          ? basic.ChangeTime
          : LARGE_INTEGER{{info.ftLastWriteTime.dwLowDateTime,
                           static_cast<LONG>(info.ftLastWriteTime.dwHighDateTime)}};
  out->changeNs = changed.QuadPart * 100;  // since 1601: only compared, never shown
  out->mine = true;  // no owner that the rules above look at
  out->device = info.dwVolumeSerialNumber;
  out->inode = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

// Opened to look at only; of a link (a reparse point) itself unless `follow`.
HANDLE OpenToLook(const std::string &path, bool follow) {
  return ::CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                       nullptr);
}

int OpenFile(const std::string &path, DWORD access, DWORD disposition, DWORD flags, int crt) {
  HANDLE h = ::CreateFileA(path.c_str(), access, kShareAll, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  return win::DescriptorOf(h, crt);
}

}  // namespace

int OpenToRead(const std::string &path, bool) {
  return OpenFile(path, GENERIC_READ, OPEN_EXISTING, 0, _O_RDONLY);
}

int OpenData(const std::string &path) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    errno = EISDIR;
    return -1;
  }
  return OpenToRead(path, true);
}

int CreateNew(const std::string &path) {
  return OpenFile(path, GENERIC_WRITE, CREATE_NEW, 0, _O_WRONLY);
}

int CreatePrivate(const std::string &path) {
  return OpenFile(path, GENERIC_WRITE, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT, _O_WRONLY);
}

// A file takes its directory's permissions on Windows; the one attribute
// the rules above could carry over is read-only, which a replaced file's
// new content keeps.
bool GiveModeOf(const std::string &path, const std::string &like) {
  const DWORD was = ::GetFileAttributesA(like.c_str());
  if (was == INVALID_FILE_ATTRIBUTES || !(was & FILE_ATTRIBUTE_READONLY)) return true;
  const DWORD now = ::GetFileAttributesA(path.c_str());
  if (now == INVALID_FILE_ATTRIBUTES) return win::Failed();
  return ::SetFileAttributesA(path.c_str(), now | FILE_ATTRIBUTE_READONLY) ? true : win::Failed();
}

bool CloseFile(int fd) { return _close(fd) == 0; }

bool SyncFile(int fd) {
  return ::FlushFileBuffers(HandleOf(fd)) ? true : win::Failed();
}

std::ptrdiff_t FillBuffer(int fd, uint8_t *buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(size - got, 1u << 30));
    const int n = _read(fd, buf + got, chunk);
    if (n < 0) {
      // The writer's end of a pipe closed: the data has ended.
      if (::GetLastError() == ERROR_BROKEN_PIPE) break;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<std::ptrdiff_t>(got);
}

bool SeekTo(int fd, uint64_t offset) {
  return _lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) == static_cast<__int64>(offset);
}

bool WriteAll(int fd, const uint8_t *data, size_t length) {
  size_t done = 0;
  while (done < length) {
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(length - done, 1u << 30));
    const int n = _write(fd, data + done, chunk);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadHead(const std::string &path, uint8_t *buf, size_t size, size_t *got) {
  *got = 0;
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::Failed();
  FileFacts facts;
  const bool regular = FactsOfHandle(h, &facts) && facts.regular;
  const int fd = win::DescriptorOf(h, _O_RDONLY);
  if (fd < 0) return false;
  const std::ptrdiff_t n = regular ? FillBuffer(fd, buf, size) : -1;
  _close(fd);
  if (n > 0) *got = static_cast<size_t>(n);
  return regular;
}

bool LookAt(const std::string &path, FileFacts *out, bool followLinks) {
  HANDLE h = OpenToLook(path, followLinks);
  if (h == INVALID_HANDLE_VALUE) return win::Failed();
  const bool ok = FactsOfHandle(h, out);
  ::CloseHandle(h);
  return ok;
}

bool LookAtOpen(int fd, FileFacts *out) { return FactsOfHandle(HandleOf(fd), out); }

bool MayWriteIn(const std::string &dir) {
  const DWORD attributes = ::GetFileAttributesA(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return win::Failed();
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    errno = ENOTDIR;
    return false;
  }
  // The permissions are the directory's ACL, which only a try tells for
  // sure: the probe (check) does that.
  return true;
}

bool ListNames(const std::string &dir, std::vector<std::string> *names) {
  names->clear();
  WIN32_FIND_DATAA data;
  HANDLE h = ::FindFirstFileA((dir + "\\*").c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return true;  // empty
    return win::Failed();
  }
  do {
    const std::string name = data.cFileName;
    if (name != "." && name != "..") names->push_back(name);
  } while (::FindNextFileA(h, &data));
  ::FindClose(h);
  return true;
}

bool RenameFile(const std::string &from, const std::string &to) {
  return ::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) ? true : win::Failed();
}

bool RenameNoReplace(const std::string &from, const std::string &to) {
  return ::MoveFileExA(from.c_str(), to.c_str(), 0) ? true : win::Failed();
}

bool RemoveFile(const std::string &path) {
  return ::DeleteFileA(path.c_str()) ? true : win::Failed();
}

bool RemoveDirectory(const std::string &path) {
  return ::RemoveDirectoryA(path.c_str()) ? true : win::Failed();
}

std::string MakeUniqueDirectory(const std::string &prefix) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 random(seed() ^ ::GetCurrentProcessId() ^ ::GetTickCount());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = prefix;
    for (int i = 0; i < 6; ++i) path.push_back(kLetters[random() % (sizeof kLetters - 1)]);
    if (::CreateDirectoryA(path.c_str(), nullptr)) return path;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  win::Failed();
  return "";
}

std::string UserTempDirectory() {
  const char *tmp = getenv("TMPDIR");
  return tmp ? tmp : "";
}

// The user's temporary directory (TMP, TEMP), without its last backslash.
std::string DefaultTempDirectory() {
  char buf[MAX_PATH + 1];
  const DWORD n = ::GetTempPathA(sizeof buf, buf);
  if (n == 0 || n > MAX_PATH) return ".";
  std::string dir(buf, n);
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

std::string WhyNotRemovable(const std::string &dirPath, const std::string &name) {
  const DWORD attributes = ::GetFileAttributesA((dirPath + "\\" + name).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
    return "it is read-only";
  return "the file system kept it (another program may have it open)";
}

LockTake TryLockFile(const std::string &path, int *fdOut) {
  // Delete access: the holder removes the file while it still holds it.
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | DELETE, kShareAll, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    // Being removed by its holder, or held open against deletes.
    if (e == ERROR_ACCESS_DENIED &&
        ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES)
      return LockTake::Refused;
    if (e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED) return LockTake::Busy;
    return LockTake::NoLocks;
  }
  OVERLAPPED at{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD e = ::GetLastError();
    ::CloseHandle(h);
    if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return LockTake::Busy;
    ::DeleteFileA(path.c_str());
    return LockTake::NoLocks;
  }
  // The holder before removes the file when its turn ends: a lock on the
  // file it removed is no turn, and the next look takes the new one.
  FileFacts held, named;
  if (!FactsOfHandle(h, &held) || !LookAt(path, &named) || held.inode != named.inode ||
      held.device != named.device) {
    ::CloseHandle(h);
    return LockTake::Busy;
  }
  const int fd = win::DescriptorOf(h, _O_RDONLY);
  if (fd < 0) return LockTake::NoLocks;
  *fdOut = fd;
  return LockTake::Held;
}

void UnlockFile(const std::string &path, int fd) {
  const bool removed = ::DeleteFileA(path.c_str()) != 0;
  _close(fd);
  if (!removed) ::DeleteFileA(path.c_str());
}

}  // namespace yxcli
