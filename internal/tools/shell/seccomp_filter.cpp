#include "internal/tools/shell/seccomp_filter.h"

#include <seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/tools/shell/sandbox.h"

namespace quorel::tools {
namespace {

// The architectures the machine runs besides its own.
#if defined(__x86_64__)
constexpr std::array<uint32_t, 2> kOtherArchitectures = {SCMP_ARCH_X86, SCMP_ARCH_X32};
#elif defined(__aarch64__)
constexpr std::array<uint32_t, 1> kOtherArchitectures = {SCMP_ARCH_ARM};
#else
constexpr std::array<uint32_t, 0> kOtherArchitectures = {};
#endif

using Filter = std::unique_ptr<void, void (*)(scmp_filter_ctx)>;

// The program of `filter`, exported through a memory file.
base::Result<std::string> Export(const Filter& filter) {
  base::UniqueFd memory(::memfd_create("quorel-seccomp", MFD_CLOEXEC));
  if (!memory) return base::Fail("seccomp: memfd: {}", std::strerror(errno));
  int rc = seccomp_export_bpf(filter.get(), memory.get());
  if (rc != 0) return base::Fail("seccomp: cannot export the filter: {}", std::strerror(-rc));
  std::string program;
  char buffer[4096];
  ssize_t n;
  while ((n = ::pread(memory.get(), buffer, sizeof buffer, static_cast<off_t>(program.size()))) >
         0) {
    program.append(buffer, static_cast<size_t>(n));
  }
  if (n < 0 || program.empty()) return base::Fail("seccomp: cannot read the filter back");
  return program;
}

// Read-only commands: socket(AF_UNIX, …) fails with EACCES, so no host socket
// that a file system path still reaches can be connected to, and io_uring,
// which could open one past the filter, is not there. Only the low 32 bits of
// the family count, as the kernel reads an int; system calls of other
// architectures (32-bit programs) end the process. Writable commands: the
// architectures the machine runs besides its own (32-bit x86 and x32 on
// x86-64, 32-bit ARM on arm64) are let in, so that their programs run, each
// under the same rules. Both: no keyrings.
base::Result<std::string> Build(SandboxLevel level) {
  Filter filter(seccomp_init(SCMP_ACT_ALLOW), seccomp_release);
  if (!filter) return base::Fail("seccomp: cannot make a filter");
  if (level == SandboxLevel::kWritable) {
    for (uint32_t arch : kOtherArchitectures) {
      int rc = seccomp_arch_add(filter.get(), arch);
      if (rc != 0 && rc != -EEXIST) {
        return base::Fail("seccomp: cannot add an architecture: {}", std::strerror(-rc));
      }
    }
  }
  int rc = 0;
  for (int call : {SCMP_SYS(keyctl), SCMP_SYS(add_key), SCMP_SYS(request_key)}) {
    if (rc == 0) rc = seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(ENOSYS), call, 0);
  }
  if (level == SandboxLevel::kReadOnly) {
    if (rc == 0) {
      rc = seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 1,
                            SCMP_A0(SCMP_CMP_MASKED_EQ, 0xffffffffULL, AF_UNIX));
    }
    for (int call :
         {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register)}) {
      if (rc == 0) rc = seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(ENOSYS), call, 0);
    }
  }
  if (rc != 0) return base::Fail("seccomp: cannot add a rule: {}", std::strerror(-rc));
  return Export(filter);
}

}  // namespace

const base::Result<std::string>& SeccompProgram(SandboxLevel level) {
  static const base::Result<std::string> read_only = Build(SandboxLevel::kReadOnly);
  static const base::Result<std::string> writable = Build(SandboxLevel::kWritable);
  return level == SandboxLevel::kReadOnly ? read_only : writable;
}

base::Result<base::UniqueFd> SeccompProgramDescriptor(SandboxLevel level) {
  const base::Result<std::string>& program = SeccompProgram(level);
  if (!program) return std::unexpected(program.error());
  base::UniqueFd memory(::memfd_create("quorel-seccomp", MFD_CLOEXEC));
  if (!memory) return base::Fail("seccomp: memfd: {}", std::strerror(errno));
  size_t written = 0;
  while (written < program->size()) {
    ssize_t n = ::write(memory.get(), program->data() + written, program->size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail("seccomp: write: {}", std::strerror(errno));
    written += static_cast<size_t>(n);
  }
  if (::lseek(memory.get(), 0, SEEK_SET) != 0) {
    return base::Fail("seccomp: seek: {}", std::strerror(errno));
  }
  return memory;
}

}  // namespace quorel::tools
