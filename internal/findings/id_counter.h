#pragma once
// The registry's id counter: ids are "QUOREL-<n>" issued upwards, and the
// highest number ever saved is kept in "registry-id-threshold.json" so that a
// deleted finding's number is never issued again, by this process or another.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "internal/base/result.h"
#include "internal/findings/records.h"

namespace quorel::findings {

inline constexpr std::string_view kThresholdFile = "registry-id-threshold.json";

// The highest number among the entries' "QUOREL-<digits>" ids; 0 when none.
int64_t MaxOpaqueID(std::span<const RegistryEntry> entries);
// The id after max(threshold, MaxOpaqueID(entries)).
std::string NextRegistryID(std::span<const RegistryEntry> entries, int64_t threshold);

// The recorded highest number, or nullopt when the file does not exist.
// Errors: kErrIDThresholdUnreadable for a file that is not the record (or
// holds a negative number); other read errors as they are.
base::Result<std::optional<int64_t>> ReadIDThreshold(const std::filesystem::path& dir);

// Raises the file to `n` unless it already holds as much; returns the number
// now recorded.
base::Result<int64_t> AdvanceIDThreshold(const std::filesystem::path& dir, int64_t n,
                                         const Stamp& now);

}  // namespace quorel::findings
