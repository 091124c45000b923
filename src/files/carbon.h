// Carbon copies of every file the library takes in.
#pragma once

#include <cstdint>

namespace yx {

enum class CopyKind { Request, Response, Slb };  // "req", "rsp", "slb"

// Switches copies on into `ccDirValue` (a separator appended unless it ends
// in one) and seeds the three counters from the tick count. A value too
// long for a copy's name (more than 247 characters with its separator) is
// refused: copies keep their earlier state. Returns whether it was taken.
bool EnableCarbonCopies(const char *ccDirValue);

// Copies the first `limit` bytes of the file at `sourcePath` (all of a
// shorter one) into the carbon-copy directory under the next number of
// `kind`. Does nothing while copies are off. The caller passes what the
// library takes in of such a file: a copy then holds all that was read of
// it, and neither its time nor its room grows with what a peer wrote
// beyond (a mailbox of a gigabyte would otherwise be copied whole before
// anything else is served).
void MakeCarbonCopy(const char *sourcePath, CopyKind kind, uint32_t limit);

bool CarbonCopiesEnabled();

}  // namespace yx
