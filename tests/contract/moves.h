// The moves the exchange makes, checked by the contract on every backend and
// by the Linux suite again under each way of its moves: the claim as the
// scan and the blocking call make it (ClaimToReadLater, the platform's
// RenameFilledNoReplace) and as the delivery judges what it took
// (IsReservation), and the publish of a writer's own file.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "files/moves.h"
#include "platform/platform.h"
#include "support.h"

namespace yxtest {

// A claim never replaces a file under its claim name and takes a whole
// part; an empty file under the part's name (a publisher's reservation, or
// a part its writer fills in place) is left where it is where the way
// reserves names, or taken, and then told from a part by its reader.
inline void ExpectTheClaimsPromises(const TempDir &dir) {
  namespace plat = yx::plat;
  const std::string part = dir / "00000001.rsp", claim = dir / "0000abcd.rs!",
                    later = dir / "0000abce.rs!";
  WriteText(part, "part");
  WriteText(claim, "an earlier claim");
  EXPECT_EQ(yx::ClaimToReadLater(part.c_str(), claim.c_str()), -1);
  EXPECT_EQ(plat::LastError(), EEXIST);
  EXPECT_EQ(ReadText(part), "part") << "the source must stay";
  EXPECT_EQ(ReadText(claim), "an earlier claim") << "a claim replaced another";
  ASSERT_EQ(plat::RemoveFile(claim.c_str()), 0);

  EXPECT_EQ(yx::ClaimToReadLater(part.c_str(), claim.c_str()), 0);
  EXPECT_EQ(ReadText(claim), "part");
  EXPECT_FALSE(Exists(part));
  bool empty = true;
  EXPECT_FALSE(yx::IsReservation(claim.c_str(), true, true, &empty)) << "a part with its bytes";
  EXPECT_FALSE(empty);
  EXPECT_EQ(yx::ClaimToReadLater(part.c_str(), later.c_str()), -1);
  EXPECT_EQ(plat::LastError(), ENOENT) << "nothing to claim";

  WriteText(part, "");
  const int claimed = yx::ClaimToReadLater(part.c_str(), later.c_str());
  const plat::MoveWay way = plat::DirectoryMoveWay(dir.path().c_str(), false);
  ASSERT_NE(way, plat::MoveWay::Unknown);
  if (way == plat::MoveWay::Reserve) {
    // Renamed away, another writer's reservation would let a third reserve
    // the name again.
    EXPECT_EQ(claimed, -1);
    EXPECT_EQ(plat::LastError(), ENOENT);
    EXPECT_TRUE(Exists(part)) << "a reservation was taken";
    EXPECT_FALSE(Exists(later));
    return;
  }
  ASSERT_EQ(claimed, 0) << "where the move is one step, an empty file moves";
  EXPECT_FALSE(Exists(part));
  // Still being written, until a later claim of its request or nobody
  // waiting for it says it was a reservation.
  const struct {
    bool laterClaim, ownerGone, reservation;
  } cases[] = {{false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
  for (const auto &c : cases) {
    empty = false;
    EXPECT_EQ(yx::IsReservation(later.c_str(), c.laterClaim, c.ownerGone, &empty), c.reservation)
        << "laterClaim " << c.laterClaim << ", ownerGone " << c.ownerGone;
    EXPECT_TRUE(empty);
  }
  WriteText(later, "filled in place");
  EXPECT_FALSE(yx::IsReservation(later.c_str(), true, true, &empty)) << "a part its writer filled";
  EXPECT_FALSE(empty);
}

// The caller's own file goes under a free name only; a taken name is the
// file system's own EEXIST, which leaves both files as they were, so that
// the writer tries again once the name is free.
inline void ExpectThePublishPromises(const TempDir &dir) {
  namespace plat = yx::plat;
  const std::string own = dir / "own.tmp", part = dir / "00000001.rsp";
  WriteText(own, "first");
  EXPECT_EQ(plat::PublishNoReplace(own.c_str(), part.c_str()), 0);
  EXPECT_FALSE(Exists(own));
  EXPECT_EQ(ReadText(part), "first");

  WriteText(own, "second");
  EXPECT_EQ(plat::PublishNoReplace(own.c_str(), part.c_str()), -1);
  EXPECT_EQ(plat::LastError(), EEXIST);
  EXPECT_EQ(ReadText(own), "second") << "the own file must stay for the next try";
  EXPECT_EQ(ReadText(part), "first") << "a published part was replaced";
  ASSERT_EQ(plat::RemoveFile(part.c_str()), 0);
  EXPECT_EQ(plat::PublishNoReplace(own.c_str(), part.c_str()), 0);
  EXPECT_EQ(ReadText(part), "second");
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"00000001.rsp"});

  // An own file that is not there publishes nothing, by any way: an empty
  // file left under the name would stand for a part never written.
  ASSERT_EQ(plat::RemoveFile(part.c_str()), 0);
  EXPECT_EQ(plat::PublishNoReplace(own.c_str(), part.c_str()), -1);
  EXPECT_EQ(plat::LastError(), ENOENT);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{});
}

}  // namespace yxtest
