#pragma once
// Writes a JSON value as an indented file by atomic replacement (synced, owner
// only): readers and crashes see the old file or the new one, never a mix.

#include <filesystem>

#include "internal/base/result.h"
#include "internal/findings/records.h"

namespace quorel::findings {

base::Result<> WriteJSONAtomic(const std::filesystem::path& path, const json& value);

}  // namespace quorel::findings
