/*
 * Builds a kernel ruleset in two steps: Create opens a descriptor under which every handled right
 * is refused, then each Allow adds one path's exceptions to it. Both trim their requests to the
 * ABI version, which is asked of the kernel once and kept in the object, because a bit the kernel
 * does not know makes the call fail. The calling process stays unrestricted until a process
 * applies the descriptor to itself.
 */
#include "internal/base/landlock.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quorel::base {
namespace {

// Rights and fields of later ABIs than the system's header may know.
constexpr uint64_t kFsTruncate = 1ULL << 14;  // ABI 3
constexpr uint64_t kFsIoctlDev = 1ULL << 15;  // ABI 5
constexpr uint64_t kNetBindTcp = 1ULL << 0;   // ABI 4
constexpr uint64_t kNetConnectTcp = 1ULL << 1;
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ULL << 1;

// The ruleset attribute as ABI 6 reads it; older kernels are given a prefix.
struct RulesetAttr {
  uint64_t handled_access_fs = 0;
  uint64_t handled_access_net = 0;
  uint64_t scoped = 0;
};

// What a rule on something other than a folder may carry; the kernel refuses such a rule with
// EINVAL when it holds a folder right.
constexpr uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                 LANDLOCK_ACCESS_FS_READ_FILE | kFsTruncate | kFsIoctlDev;

constexpr uint64_t kReadRights =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;

// Every file right the kernel of `abi` knows.
uint64_t FsRights(int abi) {
  uint64_t rights =
      LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
      LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
      LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
      LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
      LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= kFsTruncate;
  if (abi >= 5) rights |= kFsIoctlDev;
  return rights;
}

Error SystemError(std::string_view what, int err) {
  std::string text = fmt::format("{}: {}", what, std::strerror(err));
  if (err == ENOENT) return Error(kNotFound, std::move(text));
  if (err == EACCES || err == EPERM) return Error(kPermissionDenied, std::move(text));
  return Error(std::move(text));
}

}  // namespace

int LandlockAbi() {
  static const int abi = [] {
    long version =
        ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    // A kernel without the call, or with Landlock switched off, returns -1, which becomes 0 here
    // and makes Create answer kUnavailable.
    return version > 0 ? static_cast<int>(version) : 0;
  }();
  return abi;
}

Result<LandlockRuleset> LandlockRuleset::Create(const Options& options) {
  const int abi = LandlockAbi();
  if (abi <= 0) return Fail(kUnavailable, "landlock: not offered by this kernel");
  RulesetAttr attr;
  attr.handled_access_fs = FsRights(abi);
  // The size tells the kernel which fields are present: 8 bytes up to ABI 3, 16 for ABI 4 and 5,
  // 24 from ABI 6.
  size_t size = sizeof(uint64_t);
  bool restricts_network = false;
  if (abi >= 4) {
    size = 2 * sizeof(uint64_t);
    // Allow adds only path rules, so handling these two rights refuses them on every port.
    if (options.deny_tcp) {
      attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
      restricts_network = true;
    }
  }
  if (abi >= 6) {
    size = sizeof(RulesetAttr);
    attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
  }
  long fd = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0);
  if (fd < 0) return SystemError("landlock: create ruleset", errno);
  return LandlockRuleset(UniqueFd(static_cast<int>(fd)), abi, restricts_network);
}

Result<> LandlockRuleset::Allow(const std::filesystem::path& path, LandlockAccess access) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SystemError(fmt::format("landlock: {}", path.string()), errno);
  // The descriptor is needed only while the rule is added; the rule stays in force after it closes
  // on return.
  UniqueFd target(fd);
  struct stat st;
  if (::fstat(target.get(), &st) != 0) {
    return SystemError(fmt::format("landlock: {}", path.string()), errno);
  }
  uint64_t rights = access == LandlockAccess::kRead ? kReadRights : FsRights(abi_);
  rights &= FsRights(abi_);
  // A file with kRead loses READ_DIR and keeps execute and read; with kReadWrite at ABI 3 it keeps
  // execute, write, read and truncate.
  if (!S_ISDIR(st.st_mode)) rights &= kFileRights;
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights;
  rule.parent_fd = target.get();
  if (::syscall(SYS_landlock_add_rule, fd_.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
    return SystemError(fmt::format("landlock: allow {}", path.string()), errno);
  }
  return Ok();
}

}  // namespace quorel::base
