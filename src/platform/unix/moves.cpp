// Moves: those that never replace, each by the strongest way the
// directory's file system offers, and the replacing one, with what was
// learnt of each directory kept for its next moves (and whether it is a
// network client's mount, for the fresh look and the watch).
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ownfile.h"
#include "platform/platform.h"
#include "platform/unix/filesystem.h"
#include "platform/unix/files.h"
#include "platform/unix/syscalls.h"

namespace yx::plat {
namespace {

using unix_files::DirectoryOf;
using unix_files::RenameCall;
using unix_files::UnlinkCall;
using unix_files::WithBusyRetry;
using unix_fs::FileSystemChanged;
using unix_fs::FlagRefused;
using unix_fs::InodesNameFiles;
using unix_fs::LinkRefused;
using unix_fs::NetworkClientNow;
using unix_sys::Sys;

// ---------------------------------------------------------------- ways of a directory

// What each directory's file system was found to offer for a move that
// never replaces, learnt by its first moves and kept until an error says
// the file system changed; and whether it is a network client's mount,
// which the fresh look for a name and the change wake ask too, so that
// statfs is asked once per directory and not at every call (on a FUSE
// mount each is a round trip to its daemon, and on sshfs to the server).
// The table holds every directory one thread may watch and a few more (a
// carbon-copy directory, another thread's), so that a host using all of
// its directories never pushes one out at each cycle; beyond that the
// oldest entry makes room for a new one.
//
// ---- state
// g_dirWays and g_dirWayClock, the process's, changed by every move
// (LoadWay marks an entry used, StoreWay learns or forgets a way) and by
// NetworkClient's first answer for a directory. A
// directory's file system is the same whichever thread asks, so the cache is
// not per thread as the change wake is; but moves run on any thread that
// calls the backend (the host's, and any other thread of a program that
// links the library, as a test's racing claimers), so g_dirWayLock makes each look-up and
// each update one step. It is held only around the table, never across a
// system call.
struct WayState {
  int renameFlag = -1;       // RENAME_NOREPLACE: -1 not known yet, 0 refused, 1 works
  int links = -1;            // hard links, the same way
  int inodesNameFiles = -1;  // -1 not asked yet
  int networkClient = -1;    // a network client's mount: -1 not asked yet (or statfs failed)
  bool operator!=(const WayState &o) const {
    return renameFlag != o.renameFlag || links != o.links ||
           inodesNameFiles != o.inodesNameFiles || networkClient != o.networkClient;
  }
  bool Known() const { return renameFlag >= 0 || links >= 0; }
};
struct DirWay {
  char dir[PATH_MAX];
  WayState state;
  unsigned long used;
};
constexpr int kDirWays = kMaxWatchedDirs + 8;
DirWay g_dirWays[kDirWays];
unsigned long g_dirWayClock = 0;
std::mutex g_dirWayLock;

DirWay *FindWay(const char *dir) {
  for (DirWay &w : g_dirWays)
    if (w.used != 0 && std::strcmp(w.dir, dir) == 0) return &w;
  return nullptr;
}

WayState LoadWay(const char *dir) {
  std::lock_guard<std::mutex> lock(g_dirWayLock);
  DirWay *w = FindWay(dir);
  if (!w) return {};
  w->used = ++g_dirWayClock;
  return w->state;
}

// The entry of `dir`, made in place of the oldest when there is none.
// Called with g_dirWayLock held.
DirWay *EntryOf(const char *dir) {
  if (DirWay *w = FindWay(dir)) return w;
  DirWay *w = &g_dirWays[0];
  for (DirWay &c : g_dirWays)
    if (c.used < w->used) w = &c;
  std::snprintf(w->dir, sizeof w->dir, "%s", dir);
  w->state = {};
  return w;
}

void StoreWay(const char *dir, const WayState &state) {
  std::lock_guard<std::mutex> lock(g_dirWayLock);
  if (!FindWay(dir) && !state.Known() && state.networkClient < 0) return;
  DirWay *w = EntryOf(dir);
  w->state = state;
  w->used = ++g_dirWayClock;
}

// A directory's path as the table keeps it: without trailing separators,
// as DirectoryOf gives a file's directory. False when it does not fit.
bool DirKey(const char *dirPath, char (&dir)[PATH_MAX]) {
  if (dirPath == nullptr) return false;
  size_t n = std::strlen(dirPath);
  while (n > 1 && dirPath[n - 1] == '/') --n;
  if (n == 0 || n >= sizeof dir) return false;
  std::memcpy(dir, dirPath, n);
  dir[n] = '\0';
  return true;
}

// The attempts of one move and what their failures taught. Whether a failed
// attempt moved the file all the same (MovedAfterAll) is asked after each
// attempt, before anything is tried again: the retry of a move that was
// made finds its source gone, and would tell of that rather than of the
// move. A failure other than "no such file" or "name taken" found the
// source there (or it would have said so), so a later "no such file" may be
// that attempt's own doing, and is judged as such.
struct Attempts {
  const char *from;
  const char *to;
  bool ownSource;
  bool sourceThere;  // known to be there before the attempt now judged

  // After an attempt that failed with errno: true when it moved the file.
  // errno stays as the attempt left it.
  bool Made() {
    const int error = errno;
    unix_files::Fail();
    const bool made = MovedAfterAll(from, to, ownSource, sourceThere);
    if (!made && error != ENOENT && error != EEXIST) sourceThere = true;
    errno = error;
    return made;
  }
};

// rename(2) under the busy retry, each failed attempt judged.
int RenameJudged(Attempts *attempts) {
  return WithBusyRetry([&] {
    return Sys().rename(attempts->from, attempts->to) == 0 || attempts->Made() ? 0 : -1;
  });
}

// What a move is for.
enum class Purpose {
  Move,     // any file, the source possibly known to others
  Filled,   // a file never empty once whole: an empty one may be a reservation
  Publish,  // the caller's own temporary file
};

// The claim on a file system without RENAME_NOREPLACE: link() fails with
// EEXIST when `to` is taken, so it is the atomic step; the source name is
// removed after it. *refused tells a file system without links. Where
// inodes name names rather than files (`inodesNameFiles` false), two names
// of one file never compare equal, so the unlink of the source is the only
// judge of who has the file.
int LinkThenUnlink(const char *from, const char *to, bool ownSource, bool inodesNameFiles,
                   bool *refused) {
  *refused = false;
  if (Sys().link(from, to) != 0) {
    const int error = errno;
    // Nobody else knows an own source's name, so it was there for the link
    // when it is still there to be removed now; a link that then says
    // ENOENT was made, and `to` was claimed before the file system looked
    // it up again.
    if (ownSource && error == ENOENT && UnlinkCall(from) == 0) return 0;
    // Nor does anyone else link it: an own file with a second name has the
    // link that was made, whatever the error said, under `to` or under the
    // claim name of a peer that took it at once (EIO, also the way a client
    // refuses links, must not teach that links are refused here).
    struct stat own {};
    const bool made = ownSource && error != EEXIST && inodesNameFiles &&
                      Sys().lstat(from, &own) == 0 && own.st_nlink > 1;
    if (!made) {
      *refused = LinkRefused(error);
      errno = error;
      return -1;
    }
  }
  struct stat linked {}, source {};
  // Gone already: a file published under `to` that a peer claimed the
  // moment it appeared. It was ours; only the source name is left to go.
  if (Sys().lstat(to, &linked) == 0) {
    // Two claimers linking one source to two different names both succeed;
    // only the one whose unlink removes the source has it. The other (its
    // unlink finds nothing, or the name now holds another file) takes its
    // link back and fails as a rename of a missing file would.
    bool same = Sys().lstat(from, &source) == 0 && linked.st_dev == source.st_dev &&
                (linked.st_ino == source.st_ino || !inodesNameFiles);
    if (!same) {
      UnlinkCall(to);
      errno = ENOENT;
      return -1;
    }
  }
  if (UnlinkCall(from) != 0) {
    int error = errno;
    // It was there for the link: gone now, the removal was made.
    if (ownSource && OwnFileGone(from)) return 0;
    UnlinkCall(to);
    errno = error;
    return -1;
  }
  return 0;
}

// Whether a file a lookup found empty is empty still. A network client's
// mount answers lookups from its cache of attributes (FUSE's, 1 s by
// default): a publisher's empty reservation seen there a moment ago is
// still "empty" after the part was renamed onto it, until the cache
// expires, longer than an answer may wait. There the file's size is asked
// once more past the cache; elsewhere the lookup is the truth (no call).
bool StillEmpty(const char *path, const char *dir, WayState *state) {
  if (state->networkClient < 0) state->networkClient = NetworkClientNow(dir);
  if (state->networkClient != 1) return true;
  struct statx st {};
  if (Sys().statx(path, true, &st) != 0) return true;
  return S_ISREG(st.stx_mode) && st.stx_size == 0;
}

// Where the file system offers neither: `to` is first reserved with an
// exclusive create (which fails when the name is taken), and the source is
// then renamed onto that empty placeholder, the only file a plain rename
// here ever replaces.
int ReserveThenRename(Purpose purpose, Attempts *attempts, const char *dir, WayState *state) {
  const char *from = attempts->from, *to = attempts->to;
  if (purpose != Purpose::Publish) {
    // Tested first, so a claim that finds nothing costs one lookup, as the
    // other ways' failed rename or link does. An empty file that is never
    // empty once whole is another writer's reservation: renamed away, it
    // would let a third writer reserve the name again, and two renames
    // would then land on it.
    struct stat st {};
    if (Sys().lstat(from, &st) != 0) return -1;
    if (purpose == Purpose::Filled && S_ISREG(st.st_mode) && st.st_size == 0 &&
        StillEmpty(from, dir, state)) {
      errno = ENOENT;
      return -1;
    }
  }
  int fd;
  do {
    fd = Sys().open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  const bool reserved = fd >= 0;
  if (reserved) {
    Sys().close(fd);
  } else if (errno != ENOENT || purpose != Purpose::Publish) {
    // ENOENT for a publish: the placeholder was made and taken at once. A
    // claimer that renames without reserving (the kernel's flag, on the
    // server's side) took the empty file and let it go, and the SMB server,
    // whose create then found its file gone, said ENOENT. The name was
    // free; the own file goes under it. (A lookup here would not tell: the
    // client's cache still shows the placeholder.)
    return -1;
  }
  // An own file is judged by its absence after each attempt; a shared one
  // by the bytes under the reserved name, which hides the placeholder from
  // that judgement.
  if (attempts->ownSource ? RenameJudged(attempts) == 0 : RenameCall(from, to) == 0) return 0;
  const int error = errno;
  struct stat st {};
  // Nobody else writes a reserved name: bytes there came by the rename.
  if (!attempts->ownSource && Sys().lstat(to, &st) == 0 && st.st_size > 0) return 0;
  // Only an own placeholder that is still empty is taken back: an own file
  // that was never there leaves no empty part under its name.
  if (reserved && Sys().lstat(to, &st) == 0 && st.st_size == 0) UnlinkCall(to);
  errno = error;
  return -1;
}

// The way a move of this purpose takes with what is known of the directory.
// A link is the way only to publish an own file: for a source that others
// share, the removal of the source after the link is not one step with it,
// so two claimers could each keep a link to one part while the second's
// removal takes the next part published meanwhile. A plain rename onto a
// reserved name moves whatever the source is at that moment, once.
MoveWay WayFor(const WayState &state, Purpose purpose) {
  if (state.renameFlag != 0) return state.renameFlag == 1 ? MoveWay::Rename : MoveWay::Unknown;
  if (purpose != Purpose::Publish || state.links == 0) return MoveWay::Reserve;
  return state.links == 1 ? MoveWay::Link : MoveWay::Unknown;
}

// Whether a move's own source is there before the move, where that must be
// known: a kernel's own file system tells a missing source truly, but a
// network client may say "no such file" after it made the move (its look at
// the new name found a peer had taken it), and there only a look before
// tells that from a source that was missing. One lookup per move of an own
// file on such a mount; none elsewhere (the type is asked once per
// directory).
bool OwnSourceThere(const char *from, const char *dir, WayState *state) {
  if (state->networkClient < 0) state->networkClient = NetworkClientNow(dir);
  struct stat st {};
  return state->networkClient == 1 && Sys().lstat(from, &st) == 0;
}

int NoReplace(const char *from, const char *to, Purpose purpose) {
  if (from == nullptr || to == nullptr) {
    unix_files::FailWith(EFAULT);
    return -1;
  }
  char dir[PATH_MAX];
  const bool cached = DirectoryOf(to, dir, sizeof dir);
  WayState state = cached ? LoadWay(dir) : WayState{};
  const WayState before = state;
  const bool publish = purpose == Purpose::Publish;
  Attempts attempts{from, to, publish,
                    publish && OwnSourceThere(from, cached ? dir : ".", &state)};
  bool redetected = false;
  int result = -1;
  for (;;) {
    if (state.renameFlag != 0) {
      // Never a test followed by a plain rename: the move must be one
      // atomic step that fails when `to` exists. A refused flag moved
      // nothing, and tells nothing of the source.
      if (WithBusyRetry([&] {
            return Sys().renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ||
                           (!FlagRefused(errno) && attempts.Made())
                       ? 0
                       : -1;
          }) == 0) {
        state.renameFlag = 1;
        result = 0;
        break;
      }
      if (FlagRefused(errno)) {
        state.renameFlag = 0;
        continue;
      }
    } else if (publish && state.links != 0) {
      if (state.inodesNameFiles < 0) state.inodesNameFiles = InodesNameFiles(from) ? 1 : 0;
      bool refused = false;
      if (LinkThenUnlink(from, to, true, state.inodesNameFiles != 0, &refused) == 0 ||
          attempts.Made()) {
        state.links = 1;
        result = 0;
        break;
      }
      if (refused) {
        state.links = 0;
        continue;
      }
    } else if (ReserveThenRename(purpose, &attempts, cached ? dir : ".", &state) == 0) {
      result = 0;
      break;
    }
    // Learnt of a file system that may be gone: asked again from the
    // strongest way, once in this call.
    if (FileSystemChanged(errno) && !redetected && before.Known()) {
      const int error = errno;
      redetected = true;
      state = WayState{};
      errno = error;
      continue;
    }
    break;
  }
  if (result != 0) unix_files::Fail();
  if (cached && state != before) StoreWay(dir, state);
  return result;
}

}  // namespace

int RenameNoReplace(const char *from, const char *to) { return NoReplace(from, to, Purpose::Move); }

int RenameFilledNoReplace(const char *from, const char *to) {
  return NoReplace(from, to, Purpose::Filled);
}

int PublishNoReplace(const char *ownFile, const char *to) {
  return NoReplace(ownFile, to, Purpose::Publish);
}

int RenameReplace(const char *from, const char *to) {
  if (from == nullptr || to == nullptr) return unix_files::FailWith(EFAULT);
  char dir[PATH_MAX];
  const bool cached = DirectoryOf(to, dir, sizeof dir);
  WayState state = cached ? LoadWay(dir) : WayState{};
  const WayState before = state;
  Attempts attempts{from, to, true, OwnSourceThere(from, cached ? dir : ".", &state)};
  const int result = RenameJudged(&attempts) == 0 ? 0 : unix_files::Fail();
  if (cached && state != before) StoreWay(dir, state);
  return result;
}

MoveWay DirectoryMoveWay(const char *dirPath, bool publish) {
  char dir[PATH_MAX];
  if (!DirKey(dirPath, dir)) return MoveWay::Unknown;
  return WayFor(LoadWay(dir), publish ? Purpose::Publish : Purpose::Move);
}

bool unix_fs::NetworkClient(const char *dirPath) {
  char dir[PATH_MAX];
  if (!DirKey(dirPath, dir)) return false;
  const int kept = LoadWay(dir).networkClient;
  if (kept >= 0) return kept == 1;
  // Asked outside the lock; two threads that ask at once keep one answer.
  const int now = NetworkClientNow(dir);
  if (now < 0) return false;
  std::lock_guard<std::mutex> lock(g_dirWayLock);
  DirWay *w = EntryOf(dir);
  w->state.networkClient = now;
  w->used = ++g_dirWayClock;
  return now == 1;
}

bool unix_fs::KnownNetworkClient(const char *dirPath) {
  char dir[PATH_MAX];
  return DirKey(dirPath, dir) && LoadWay(dir).networkClient == 1;
}

}  // namespace yx::plat
