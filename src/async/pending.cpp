// The list of this process's requests in flight. Records are freed in one
// place only, RemovePending, which also keeps every walk under way off the
// record it frees.
#include "async/pending.h"

#include <new>

#include "platform/platform.h"

namespace yx {
namespace {

// ---------------------------------------------------------------- state
// The requests in flight and the walks over them. Added by the sends,
// freed by RemovePending only (the scan cycle, cancellations, the
// teardown); all on the host's thread, where a callback inside a walk may
// change the list, which is why the walks register themselves here.
PendingRequest *pendingRequests = nullptr;  // newest first
uint64_t lastSerial = 0;
PendingWalk *innermostWalk = nullptr;       // chain of the walks under way
// The records by id, each bucket newest first: a change that names a
// response finds its request without a walk over thousands.
constexpr uint32_t kBuckets = 1024;
PendingRequest *byId[kBuckets];
int pendingCount = 0;
int heldCount = 0;  // records of the list whose request is still held

PendingRequest *&Bucket(int32_t id) { return byId[uint32_t(id) % kBuckets]; }

PendingRequest *FirstFrom(PendingRequest *r, int32_t id) {
  while (r && r->id != id) r = r->sameHash;
  return r;
}

}  // namespace

PendingRequest *PendingHead() { return pendingRequests; }

PendingRequest *FindPending(int32_t id) { return FirstFrom(Bucket(id), id); }

PendingRequest *NextWithSameId(const PendingRequest *r) { return FirstFrom(r->sameHash, r->id); }

PendingRequest *FindPendingOf(int32_t id, uint64_t serial) {
  PendingRequest *r = FindPending(id);
  while (r && r->serial != serial) r = NextWithSameId(r);
  return r;
}

PendingRequest *FindPendingBySerial(uint64_t serial) {
  for (PendingRequest *r = pendingRequests; r; r = r->next)
    if (r->serial == serial) return r;
  return nullptr;
}

PendingRequest *NewPending() {
  PendingRequest *r = new (std::nothrow) PendingRequest();
  if (r) r->serial = ++lastSerial;
  return r;
}

void AddPending(PendingRequest *record) {
  record->next = pendingRequests;
  pendingRequests = record;
  PendingRequest *&bucket = Bucket(record->id);
  record->sameHash = bucket;
  bucket = record;
  ++pendingCount;
}

void DiscardPending(PendingRequest *record) {
  if (record->held != nullptr) {
    plat::RemoveOwnFile(record->held->file);
    delete record->held;
  }
  delete record;
}

int PendingCount() { return pendingCount; }

int HeldCount() { return heldCount; }

void SetHeld(PendingRequest *record, HeldRequest *held) {
  if (record->held == nullptr && held != nullptr) ++heldCount;
  record->held = held;
}

void DropHeld(PendingRequest *record, bool removeFile) {
  if (record->held == nullptr) return;
  if (removeFile) plat::RemoveOwnFile(record->held->file);
  delete record->held;
  record->held = nullptr;
  --heldCount;
}

void RemovePending(PendingRequest *record) {
  if (!record) return;
  PendingRequest **link = &pendingRequests;
  while (*link && *link != record) link = &(*link)->next;
  if (!*link) return;  // already gone: nothing to unlink or free
  *link = record->next;
  PendingRequest **slot = &Bucket(record->id);
  while (*slot != record) slot = &(*slot)->sameHash;
  *slot = record->sameHash;
  --pendingCount;
  for (PendingWalk *w = innermostWalk; w; w = w->outer_)
    if (w->next_ == record) w->next_ = record->next;
  DropHeld(record, true);
  delete record;
}

PendingWalk::PendingWalk() : next_(pendingRequests), outer_(innermostWalk) {
  innermostWalk = this;
}

PendingWalk::~PendingWalk() {
  // Walks end in the reverse order of their start (they live on the stack).
  innermostWalk = outer_;
}

PendingRequest *PendingWalk::Next() {
  PendingRequest *r = next_;
  if (r) next_ = r->next;
  return r;
}

}  // namespace yx
