// What both backends take a failed move of the caller's own file to mean.
#pragma once

namespace yx::plat {

// True when `ownFile` is gone. An own file (a temporary file nobody else
// knows) is moved or removed by nobody else, so a move of it that the
// system reported as failed took it when it is gone afterwards: a file
// system that looks the new name up again after the step (sshfs after a
// link, Wine after a rename) reports a failure when a peer took `to` away
// at once. LastError() stays as the move left it.
bool OwnFileGone(const char *ownFile);

}  // namespace yx::plat
