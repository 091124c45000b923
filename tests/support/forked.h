// Running a piece of a test in a forked child (Linux): the library's
// process-wide state as the test has it, from then on the child's own.
#pragma once

#include <cstdint>
#include <functional>

namespace yxtest {

// Runs `body` in a forked child and returns the child's exit status, or -1
// when it did not end within `deadlineMs` (it is then killed) or died by a
// signal.
int RunForked(const std::function<int()> &body, uint32_t deadlineMs = 15000);

}  // namespace yxtest
