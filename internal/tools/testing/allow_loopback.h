#pragma once
// Test-only switch of the URL and address checks: lets a positive test reach
// its own server on 127.0.0.1 / ::1. Only test binaries link this library, so
// the program itself can never turn it on; every other refused class stays refused.

#include "internal/base/context.h"

namespace quorel::tools::testing {

// A context in which loopback addresses pass ValidateURL, ValidateHost and the
// dial checks.
base::Context AllowLoopbackForTest(const base::Context& ctx);

}  // namespace quorel::tools::testing
