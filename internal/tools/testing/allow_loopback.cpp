#include "internal/tools/testing/allow_loopback.h"

namespace quorel::tools {
namespace testing_internal {
// Defined in url_safety.cpp.
extern const base::ContextKey<bool> kAllowLoopbackKey;
}  // namespace testing_internal

namespace testing {

base::Context AllowLoopbackForTest(const base::Context& ctx) {
  return base::WithValue(ctx, testing_internal::kAllowLoopbackKey, true);
}

}  // namespace testing
}  // namespace quorel::tools
