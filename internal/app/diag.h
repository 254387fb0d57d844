#pragma once
// Diagnostic entries as the service takes them (see internal/diag): one
// pipeline, one ring.

#include "internal/diag/entry.h"
#include "internal/diag/ring.h"

namespace quorel::app {

using DiagEntry = diag::Entry;
inline constexpr size_t kDiagRingSize = diag::kRingSize;

}  // namespace quorel::app
