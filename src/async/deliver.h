// The claimed responses waiting for delivery, and the error that ends a
// request.
#pragma once

#include <cstdint>

#include "files/msgfile.h"

namespace yx {

struct PendingRequest;
enum class LostPart : uint8_t;

// Claimed response files waiting for delivery: 1024 slots, delivered in
// the order they were claimed.
constexpr int kResponseQueueSlots = 1024;
// The largest response body a cycle hands over (the rest is not read).
constexpr int32_t kResponseBodyMax = 16384;
// What a carbon copy of a response part holds at most: its header and the
// body a cycle reads. The blocking wait's copies hold as much: it reads a
// part whole, but a part of a peer that keeps the protocol is no longer.
constexpr uint32_t kResponseCopyLimit = uint32_t(kResponseHeaderSize) + uint32_t(kResponseBodyMax);

// True when one more claim can be queued: a slot is free and the memory for
// its path is had. A file is claimed only then.
bool CanQueueResponse();
// Puts a claimed file into the queue; false (nothing stored) when
// CanQueueResponse is false.
bool QueueResponse(const PendingRequest *owner, const char *claimPath);
// Delivers the oldest claimed file, if any. True when one was taken from
// the queue (whether or not the file could be read). After the final part
// of a request, what is still queued for it is dropped with its files.
bool TakeResponse();
// Slots in use.
int QueuedResponses();
// True when a claim of the request with this serial that holds its bytes
// waits in the queue.
bool HasQueuedPart(uint64_t owner);

// A claimed part of the request is lost (it never opened, or could not be
// read): the request ends now with FailRequest, unreachable for one that
// could not be read, so that none of its later parts is ever delivered
// without it. Inside the host's error callback, where no request fails, it
// is marked (PendingRequest::lostPart) for the next walk, and what is queued
// for it goes at once.
void EndWithLostPart(PendingRequest *r, LostPart why);

// Ends the request with CE_ERROR: "COMMERR:Network error" when its
// directory is unreachable, else "COMMERR:Timeout". The record goes (unless
// the host cancelled it from inside its callback), and with it what is
// still queued for it.
void FailRequest(PendingRequest *r, bool unreachable);

}  // namespace yx
