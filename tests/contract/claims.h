// The claim's promise about empty parts, checked by the contract on every
// backend and by the Linux suite again under each way of its moves.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "files/moves.h"
#include "platform/platform.h"
#include "support.h"

namespace yxtest {

// An empty file under a part's name is a publisher's reservation: a claim
// never takes it, and leaves no claim file behind; a whole part it takes.
inline void ExpectAClaimNeverTakesAnEmptyFile(const TempDir &dir) {
  const std::string part = dir / "00000001.rsp", claim = dir / "0000abcd.rs!";
  WriteText(part, "");
  EXPECT_EQ(yx::ClaimNoReplace(part.c_str(), claim.c_str()), -1);
  EXPECT_EQ(yx::plat::LastError(), ENOENT);
  EXPECT_FALSE(Exists(claim));
  WriteText(part, "part");
  EXPECT_EQ(yx::ClaimNoReplace(part.c_str(), claim.c_str()), 0);
  EXPECT_EQ(ReadText(claim), "part");
  EXPECT_FALSE(Exists(part));
}

}  // namespace yxtest
