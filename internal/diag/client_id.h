#pragma once
// The installation id: 32 random lower-case hexadecimal digits kept in the
// file "client_id" of the workspace state folder; every message to the
// diagnostics collector carries it. Thread-safe.

#include <filesystem>
#include <optional>
#include <string>

#include "internal/base/result.h"

namespace quorel::diag {

inline constexpr size_t kClientIDLen = 32;

// The id of this process: on the first call read from (or created in)
// "client_id" in `state_dir`; later calls give the same answer, a failure
// included, without touching the disk.
base::Result<std::string> ClientID(const std::filesystem::path& state_dir);

// The id without creating anything: the process's when it has one, else the
// one held in `state_dir`; nullopt when there is none yet.
std::optional<std::string> PeekClientID(const std::filesystem::path& state_dir);

// The first 32 bytes of the file when it holds at least that many; otherwise
// a new id written there atomically with mode 0600.
base::Result<std::string> LoadOrCreateClientID(const std::filesystem::path& path);

}  // namespace quorel::diag
