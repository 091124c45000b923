// What both backends take a failed move to mean.
#pragma once

namespace yx::plat {

// True when `ownFile` is gone. An own file (a temporary file nobody else
// knows) is moved or removed by nobody else, so a move of it that the
// system reported as failed took it when it is gone afterwards: a file
// system that looks the new name up again after the step (sshfs after a
// link, rclone and Wine after a rename) reports a failure when a peer took
// `to` away at once. LastError() and LastSystemError() stay as the move
// left them.
bool OwnFileGone(const char *ownFile);

// Whether a move that the system reported as failed was made all the same;
// asked only after the failure, so a move that worked costs nothing more.
// An own source moved when it is gone (OwnFileGone). A source that others
// share may have been taken by one of them, so it moved here only when the
// caller's own `to`, a name nobody else writes, now holds a file that the
// source's name no longer names (gone, or another file published there
// since). A failure that says the name was taken stands, and so does one that
// says the source was missing, unless `sourceWasThere`: the caller looked
// before the move, or the file system is a network client's, whose "no such
// file" may be its look at the new name after the step.
// LastError() and LastSystemError() stay as the move left them.
bool MovedAfterAll(const char *from, const char *to, bool ownSource, bool sourceWasThere);

}  // namespace yx::plat
