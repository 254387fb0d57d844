#pragma once
// How many deadlines the process's context timer holds: those of live
// contexts, and of ended ones at most as many again. For tests and
// diagnostics.

#include <cstddef>

namespace quorel::base {

size_t PendingDeadlines();

}  // namespace quorel::base
