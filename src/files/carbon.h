// Carbon copies of every file the library takes in.
#pragma once

namespace yx {

enum class CopyKind { Request, Response, Slb };  // "req", "rsp", "slb"

// Switches copies on into `ccDirValue` (a separator appended unless it ends
// in one) and seeds the three counters from the tick count. A value too
// long for a copy's name (more than 247 characters with its separator) is
// refused: copies keep their earlier state. Returns whether it was taken.
bool EnableCarbonCopies(const char *ccDirValue);

// Copies the file at `sourcePath` into the carbon-copy directory under the
// next number of `kind`. Does nothing while copies are off.
void MakeCarbonCopy(const char *sourcePath, CopyKind kind);

bool CarbonCopiesEnabled();

}  // namespace yx
