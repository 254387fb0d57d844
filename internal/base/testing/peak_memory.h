#pragma once
// The peak memory a piece of work takes, measured by the kernel in a child
// process, so that tests can show that a piece of input costs no more than
// it should (whatever library allocates it).

#include <cstddef>
#include <functional>

#include "internal/base/result.h"

namespace quorel::base::testing {

// Runs `call` in a child process (fork: the child has only the calling
// thread) and returns by how much the child's resident memory rose at its
// highest while `call` ran, in bytes: the kernel's high-water mark (VmHWM),
// reset just before the call, less the resident memory then. Memory only
// reserved and never touched does not count; memory filled does. Errors:
// the child could not be started or could not measure, or it died.
Result<size_t> PeakMemoryGrowth(const std::function<void()>& call);

}  // namespace quorel::base::testing
