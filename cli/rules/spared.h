// The names the library's cleanup leaves in a communication directory. The
// CLI reaches the library through its exports only, so it keeps this rule
// as the library does; a test holds the two equal.
#pragma once

#include <string>

namespace yxcli {

// The names other programs keep in the directory: "NOTIFY.YX" and
// "YXKSNW", without regard to case.
bool IsKeptForOthers(const std::string &name);

// The names the directory cleanup leaves alone: those kept for others and
// every name whose text after its first dot is "SLB", without regard to case.
bool IsSpared(const std::string &name);

}  // namespace yxcli
