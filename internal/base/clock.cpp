/*
 * Builds the process-wide real clock on first use and shares it.
 */
#include "internal/base/clock.h"

namespace quorel::base {

SystemClock& SystemClock::Get() {
  static SystemClock clock;
  return clock;
}

}  // namespace quorel::base
