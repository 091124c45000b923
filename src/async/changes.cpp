// The names of concern that the change wake told, kept for the next cycle.
// All of it runs on the host's thread: the filter is called from its loop.
#include "async/changes.h"

#include <cstring>

#include "async/incoming.h"
#include "async/pending.h"
#include "async/socket.h"
#include "core/dirtable.h"
#include "files/msgfile.h"

namespace yx {
namespace {

// ---------------------------------------------------------------- state
// Four groups, all changed on the host's thread: the directories watched
// now, in the platform's order (SetWatchedDirs, at each list the socket
// gives the platform); what the wake told since the last cycle (NoteChange,
// the wake's filter, adds; the scan cycle takes it and puts back what it
// could not serve); the files given back unread (NoteGivenBack, by the
// intake; forgotten once another file stands there); and the empty claims
// waiting for their writer (AwaitEmptyClaim and ForgetEmptyClaim, by the
// delivery).
char watched[plat::kMaxWatchedDirs][kPathSize];
int watchedCount = 0;

ToldChanges told;  // since the last cycle; `full` also from RequireFullCycle

// Files given back unread, with their stamp when given back; the oldest
// entry goes first when all are in use.
struct GivenBack {
  char path[kPathSize];
  plat::FileStamp stamp;
};
constexpr int kGivenBackMax = 8;
GivenBack givenBack[kGivenBackMax];
int givenBackNext = 0;
int givenBackCount = 0;

// Empty claims waiting for their writer's bytes; more than fit wait for a
// cycle that other changes or the timer bring.
constexpr int kAwaitedMax = 8;
char awaited[kAwaitedMax][kPathSize];
int awaitedCount = 0;

bool Awaited(const char *dir, const char *name) {
  if (awaitedCount == 0) return false;
  char path[kPathSize];
  if (!JoinPath(dir, name, path, sizeof path)) return false;
  for (const char *a : awaited)
    if (a[0] && std::strcmp(a, path) == 0) return true;
  return false;
}

// True while `path` is a file given back unread and unchanged since.
bool StillGivenBack(const char *dir, const char *name) {
  if (givenBackCount == 0) return false;
  char path[kPathSize];
  if (!JoinPath(dir, name, path, sizeof path)) return false;
  for (GivenBack &g : givenBack) {
    if (!g.path[0] || std::strcmp(g.path, path) != 0) continue;
    plat::FileStamp now{};
    if (plat::StampOfPath(path, &now) && now == g.stamp) return true;
    g.path[0] = '\0';  // gone or another file now: of concern again
    --givenBackCount;
    return false;
  }
  return false;
}

bool EndsWithClaim(const char *name) {
  const size_t n = std::strlen(name);
  return n > 4 && EqualNoCase(name + n - 4, ".rs!");
}

// True when `name`, come in `dir`, frees the place before a request of this
// process that waits there for its mailbox.
bool FreesHeldPlace(const char *dir, const char *name) {
  for (const PendingRequest *r = PendingHead(); r; r = r->next)
    if (r->held != nullptr && std::strcmp(r->dirPath, dir) == 0 && HeldPlaceFreed(r, name))
      return true;
  return false;
}

// The request id of a response name "%08ld.rsp", if it is one.
bool ResponseId(const char *name, int32_t *id) {
  const size_t n = std::strlen(name);
  if (n < 5 || n >= kNameFieldSize || !EqualNoCase(name + n - 4, ".rsp")) return false;
  long long value = 0;
  size_t i = name[0] == '-' ? 1 : 0;
  if (i == n - 4) return false;
  for (; i < n - 4; ++i) {
    if (name[i] < '0' || name[i] > '9' || value > 0x80000000ll) return false;
    value = value * 10 + (name[i] - '0');
  }
  if (name[0] == '-') value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return false;
  char again[kNameFieldSize];
  FormatResponseName(again, int32_t(value));
  if (!EqualNoCase(again, name)) return false;  // another spelling of the number
  *id = int32_t(value);
  return true;
}

void AddResponse(ToldChanges &t, const PendingRequest *r) {
  for (int i = 0; i < t.responseCount; ++i)
    if (t.responses[i].serial == r->serial) return;
  if (t.responseCount == kToldResponsesMax) {
    t.full = true;  // more than a cycle keeps: it looks at every request
    return;
  }
  t.responses[t.responseCount].id = r->id;
  t.responses[t.responseCount].serial = r->serial;
  ++t.responseCount;
}

}  // namespace

void SetWatchedDirs(const char *const *paths, int count) {
  if (count > plat::kMaxWatchedDirs) count = plat::kMaxWatchedDirs;
  bool same = count == watchedCount;
  for (int i = 0; same && i < count; ++i) same = std::strcmp(watched[i], paths[i]) == 0;
  if (same) return;
  for (int i = 0; i < count; ++i) CopyBounded(watched[i], paths[i], kPathSize);
  watchedCount = count;
  // The mailbox bits follow the indexes: a list that changed is looked at whole.
  told.mailboxes = 0;
  told.full = true;
}

bool NoteChange(int dirIndex, const char *name, bool gone, void * /*context*/) {
  if (dirIndex < 0 || dirIndex >= watchedCount || name == nullptr) {
    told.full = true;
    return true;
  }
  if (gone) {
    // A part of an answer this host is writing, claimed: the host's loop
    // returns to it, which writes the next part once the name is free.
    for (const IncomingRequest *r = IncomingHead(); r; r = r->next)
      if (r->responseName[0] && EqualNoCase(r->responseName, name)) return true;
    return false;
  }
  const char *dir = watched[dirIndex];
  const char *own = SocketName();
  if (*own && EqualNoCase(name, own)) {
    if (StillGivenBack(dir, name)) return false;
    told.mailboxes |= 1u << dirIndex;
    return true;
  }
  if (Awaited(dir, name)) return true;  // an empty claim that got its bytes
  // A place freed is told by the name its file moved to (names that go are
  // not told everywhere): the mailbox taken in by the intake's private
  // name, a place of the line by the place before it.
  if (HeldCount() > 0 && FreesHeldPlace(dir, name)) {
    told.held = true;
    return true;
  }
  // A claim that comes in while this host writes an answer may be the
  // claim of its part (the claim's own name is the one told where names
  // that go are not): its loop returns to the answer, which writes the next
  // part once the name is free.
  if (IncomingHead() != nullptr && EndsWithClaim(name)) return true;
  int32_t id = 0;
  if (!ResponseId(name, &id)) return false;
  bool concern = false;
  for (PendingRequest *r = FindPending(id); r; r = NextWithSameId(r)) {
    if (std::strcmp(r->dirPath, dir) != 0) continue;
    if (!concern && StillGivenBack(dir, name)) return false;
    AddResponse(told, r);
    concern = true;
  }
  return concern;
}

void RequireFullCycle() { told.full = true; }

void TakeToldChanges(ToldChanges *out) {
  out->full = told.full;
  out->mailboxes = told.mailboxes;
  out->responseCount = told.responseCount;
  out->held = told.held;
  std::memcpy(out->responses, told.responses, sizeof told.responses[0] * size_t(told.responseCount));
  told.full = false;
  told.mailboxes = 0;
  told.responseCount = 0;
  told.held = false;
}

bool MailboxTold(const ToldChanges &t, const char *dirPath) {
  for (int i = 0; i < watchedCount; ++i)
    if ((t.mailboxes & (1u << i)) && std::strcmp(watched[i], dirPath) == 0) return true;
  return false;
}

void KeepMailboxTold(const char *dirPath) {
  for (int i = 0; i < watchedCount; ++i)
    if (std::strcmp(watched[i], dirPath) == 0) told.mailboxes |= 1u << i;
}

void KeepResponseTold(const PendingRequest *r) { AddResponse(told, r); }

void AwaitEmptyClaim(const char *claimPath) {
  char *free = nullptr;
  for (char *a : awaited) {
    if (a[0] && std::strcmp(a, claimPath) == 0) return;
    if (!a[0] && !free) free = a;
  }
  if (!free) return;
  CopyBounded(free, claimPath, kPathSize);
  ++awaitedCount;
}

void ForgetEmptyClaim(const char *claimPath) {
  if (awaitedCount == 0) return;
  for (char *a : awaited) {
    if (a[0] && std::strcmp(a, claimPath) == 0) {
      a[0] = '\0';
      --awaitedCount;
    }
  }
}

bool MailboxGivenBack(const char *dirPath) {
  return *SocketName() && StillGivenBack(dirPath, SocketName());
}

void NoteGivenBack(const char *path) {
  plat::FileStamp stamp{};
  if (!plat::StampOfPath(path, &stamp)) return;  // gone already: nothing to keep quiet
  GivenBack *slot = nullptr;
  for (GivenBack &g : givenBack)
    if (g.path[0] && std::strcmp(g.path, path) == 0) slot = &g;
  if (!slot) {
    slot = &givenBack[givenBackNext];
    givenBackNext = (givenBackNext + 1) % kGivenBackMax;
    if (!slot->path[0]) ++givenBackCount;
    CopyBounded(slot->path, path, kPathSize);
  }
  slot->stamp = stamp;
}

}  // namespace yx
