#pragma once
// The findings and backlog tasks a new workspace starts with. Each call gives
// a fresh copy; the load stamps it with its own time.

#include <vector>

#include "internal/findings/records.h"

namespace quorel::findings {

std::vector<RegistryEntry> SeedRegistry();  // 22 findings, no ids
std::vector<BacklogItem> SeedBacklog();     // b01 … b24, all "todo"

}  // namespace quorel::findings
