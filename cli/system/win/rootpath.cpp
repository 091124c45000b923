// Path confinement below a served root. Each directory on the way is opened
// without following a reparse point (a symbolic link or a junction), checked,
// and held open without sharing deletes, so that no one renames or replaces
// it while the name is in use; the leaf is opened the same way. What each
// open reached is checked too, by the path the system says the handle has:
// a link that the system follows all the same (Wine shows a Unix symbolic
// link as the file it leads to) or a short 8.3 alias ends up elsewhere.
#include "system/rootpath.h"

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "system/win/win.h"

namespace yxcli {

namespace {

// The names Windows gives to devices in every directory, with or without an
// extension ("nul.txt" is the null device too).
bool IsDeviceName(const std::string &component) {
  std::string base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char &c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const char *const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char *d : kDevices)
    if (base == d) return true;
  if (base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
      base[3] >= '0' && base[3] <= '9')
    return true;
  return false;
}

// Opened to look at and to hold: of a reparse point itself, never through it.
HANDLE OpenHeld(const std::string &path, DWORD access, DWORD share) {
  return ::CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

enum class Kind { Missing, Directory, File, Link, Other };

Kind KindOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return Kind::Other;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Kind::Link;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::Directory;
  return ::GetFileType(h) == FILE_TYPE_DISK ? Kind::File : Kind::Other;
}

// The path the system gives an open file, without its "\\?\" ("" when
// it tells none).
std::string FinalPath(HANDLE h) {
  char buf[1024];
  const DWORD n = ::GetFinalPathNameByHandleA(h, buf, sizeof buf, FILE_NAME_NORMALIZED);
  if (n == 0 || n >= sizeof buf) return "";
  std::string path(buf, n);
  if (path.compare(0, 8, "\\\\?\\UNC\\") == 0) return "\\" + path.substr(7);
  if (path.compare(0, 4, "\\\\?\\") == 0) return path.substr(4);
  return path;
}

// Whether the open `h` is `name` in the directory whose path the system
// gives as `dirFinal`: no link and no alias on the way.
bool IsReachedAs(HANDLE h, const std::string &dirFinal, const std::string &name) {
  const std::string final = FinalPath(h);
  if (final.empty() || dirFinal.empty()) return false;
  std::string expected = dirFinal;
  if (expected.back() != '\\') expected += '\\';
  expected += name;
  // Names on Windows are the same whatever their case.
  return final.size() == expected.size() && ::lstrcmpiA(final.c_str(), expected.c_str()) == 0;
}

constexpr DWORD kShareNoDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kShareAll = kShareNoDelete | FILE_SHARE_DELETE;

}  // namespace

RootedName::~RootedName() {
  for (void *h : held_) ::CloseHandle(static_cast<HANDLE>(h));
}

int RootedName::OpenToRead() const {
  HANDLE h = OpenHeld(dirPath_ + "\\" + leaf_, GENERIC_READ, kShareAll);
  if (h == INVALID_HANDLE_VALUE) {
    win::Failed();
    return -1;
  }
  Kind kind = KindOf(h);
  if (kind == Kind::File && !IsReachedAs(h, FinalPath(held_.back()), leaf_)) kind = Kind::Link;
  if (kind != Kind::File) {
    ::CloseHandle(h);
    errno = kind == Kind::Link ? ELOOP : kind == Kind::Directory ? EISDIR : EINVAL;
    return -1;
  }
  return win::DescriptorOf(h, _O_RDONLY);
}

bool RootedName::LookAt(FileFacts *out) const {
  HANDLE h = OpenHeld(dirPath_ + "\\" + leaf_, FILE_READ_ATTRIBUTES, kShareAll);
  if (h == INVALID_HANDLE_VALUE) return win::Failed();
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
  Kind kind = KindOf(h);
  if (kind != Kind::Link && !IsReachedAs(h, FinalPath(held_.back()), leaf_)) kind = Kind::Link;
  ::CloseHandle(h);
  if (!ok) return win::Failed();
  out->regular = kind == Kind::File;
  out->directory = kind == Kind::Directory;
  out->link = kind == Kind::Link;
  out->size = (uintmax_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return true;
}

int RootedName::CreateBeside(const std::string &name) const {
  HANDLE h = ::CreateFileA((dirPath_ + "\\" + name).c_str(), GENERIC_WRITE, kShareAll, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  return win::DescriptorOf(h, _O_WRONLY);
}

bool RootedName::PlaceAs(const std::string &name, bool replace) const {
  return ::MoveFileExA((dirPath_ + "\\" + name).c_str(), (dirPath_ + "\\" + leaf_).c_str(),
                       replace ? MOVEFILE_REPLACE_EXISTING : 0)
             ? true
             : win::Failed();
}

bool RootedName::RemoveBeside(const std::string &name) const {
  return ::DeleteFileA((dirPath_ + "\\" + name).c_str()) ? true : win::Failed();
}

std::string RefusedHere(const std::string &cur) {
  // Windows drops a last dot or space: "a." is "a", "... " is "..".
  if (cur.back() == '.' || cur.back() == ' ') return "a name that ends in a dot or a space";
  if (IsDeviceName(cur)) return "a device name (" + cur + ")";
  if (cur.find_first_of("*?\"<>|") != std::string::npos) return "a wildcard or reserved character";
  return std::string();
}

RootCheck ResolveInRoot(const std::string &root, const std::string &remote, RootedName *out,
                        std::string *why) {
  std::vector<std::string> parts;
  if (!SplitRemoteName(remote, &parts, why)) return RootCheck::Refused;
  // The root itself may be a link (the operator named it); below it no
  // reparse point is ever passed.
  HANDLE rootHandle = ::CreateFileA(root.c_str(), FILE_READ_ATTRIBUTES, kShareNoDelete, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (rootHandle == INVALID_HANDLE_VALUE) {
    *why = "the served root is gone";
    return RootCheck::NotFound;
  }
  out->held_.push_back(rootHandle);
  std::string reached = FinalPath(rootHandle);
  std::string path = root;
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  std::string sofar;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    path += "\\" + parts[i];
    sofar += (i ? "/" : "") + parts[i];
    HANDLE h = OpenHeld(path, FILE_READ_ATTRIBUTES, kShareNoDelete);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD e = ::GetLastError();
      *why = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? "no such directory"
                                                                     : "cannot open " + sofar;
      return RootCheck::NotFound;
    }
    out->held_.push_back(h);
    const Kind kind = KindOf(h);
    if (kind == Kind::Link || !IsReachedAs(h, reached, parts[i])) {
      *why = "a symbolic link or junction on the way (" + sofar + ")";
      return RootCheck::Refused;
    }
    if (kind != Kind::Directory) {
      *why = sofar + " is not a directory";
      return RootCheck::NotFound;
    }
    reached = FinalPath(h);
  }
  out->dirPath_ = path;
  out->leaf_ = parts.back();
  return RootCheck::Ok;
}

}  // namespace yxcli
