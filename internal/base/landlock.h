#pragma once
// Landlock, the kernel's access control for unprivileged processes: a ruleset
// names the file hierarchies a process may still read or write (everything
// else is refused) and, from ABI 4, whether it may make TCP connections. A
// child puts itself under a ruleset before its program starts
// (ProcessOptions::landlock_ruleset). Thread-compatible: one ruleset is built
// by one thread, then only read.

#include <filesystem>

#include "internal/base/result.h"
#include "internal/base/unique_fd.h"

namespace quorel::base {

// The Landlock ABI version the kernel offers; 0 when it offers none
// (too old, or Landlock is not among the active security modules).
int LandlockAbi();

// What a rule lets the restricted process do below a path.
enum class LandlockAccess {
  kRead,       // read files and list folders, run programs
  kReadWrite,  // kRead, and change, create, remove and rename anything
};

class LandlockRuleset {
 public:
  struct Options {
    // No TCP connection and no TCP listening at all (ABI 4 and later; on older
    // kernels the network stays as it is, see restricts_network()).
    bool deny_tcp = false;
  };

  // A ruleset that refuses every file access that no rule allows, and, from
  // ABI 6, signals to processes outside it and abstract Unix sockets of
  // processes outside it. kUnavailable when the kernel offers no Landlock.
  static Result<LandlockRuleset> Create(const Options& options);

  LandlockRuleset(LandlockRuleset&&) = default;
  LandlockRuleset& operator=(LandlockRuleset&&) = default;

  // Allows `access` below `path` (a folder) or on it (a file: only what
  // applies to files). The path is opened as it is now, links followed.
  // Errors carry the system's text (a missing path is kNotFound).
  Result<> Allow(const std::filesystem::path& path, LandlockAccess access);

  // The ruleset's descriptor, for ProcessOptions::landlock_ruleset.
  int fd() const { return fd_.get(); }
  int abi() const { return abi_; }
  bool restricts_network() const { return restricts_network_; }

 private:
  LandlockRuleset(UniqueFd fd, int abi, bool restricts_network)
      : fd_(std::move(fd)), abi_(abi), restricts_network_(restricts_network) {}

  UniqueFd fd_;
  int abi_ = 0;
  bool restricts_network_ = false;
};

}  // namespace quorel::base
