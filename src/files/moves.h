// What a move of a message file means for the exchange: the rules that a
// claim and an intake follow whatever the system, over the platform's moves
// that never replace.
#pragma once

namespace yx {

// Claims a message part (a response, published by a peer) under the
// caller's claim name, without ever replacing one, for reading at a later
// cycle. 0 when claimed; -1 with plat::LastError() telling why (EEXIST's
// value when the claim name is taken, ENOENT's when there is no part). An
// empty file may be a publisher's reservation of the name (the reserved way
// of publishing), or a part that its writer creates under its final name
// and fills afterwards (the protocol's own way of answering), which has its
// bytes by the time it is read: where the directory's moves reserve names
// it is left in place (plat::RenameFilledNoReplace); elsewhere it is taken
// and kept, and whoever reads the claim then tells the two (IsReservation).
int ClaimToReadLater(const char *part, const char *claim);

// True when a claim made by ClaimToReadLater is still empty now and can no
// longer be a part being written: `laterClaim` (the same request has
// claimed another file since, which a writer in place makes only once this
// part is whole) or `ownerGone` (nobody waits for it any more). Such a file
// was a reservation and is never delivered. `empty` tells whether the
// claim is still an empty file, whatever the answer.
bool IsReservation(const char *claim, bool laterClaim, bool ownerGone, bool *empty);

// Takes in a mailbox: moves the regular file `path` (never a directory or a
// link) to a name of the caller's own without replacing one, so that a file
// that cannot be removed afterwards is never read again under its name.
// 0 when moved; 1 when `path` names no regular file (gone between the look
// and the move counts as none: someone else took it); -1 when it does but
// could not be moved (plat::LastError() tells why).
int TakeInNoReplace(const char *path, const char *ownName);

}  // namespace yx
