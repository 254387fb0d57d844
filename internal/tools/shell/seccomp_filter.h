#pragma once
// The seccomp programs (classic BPF, as bubblewrap's --seccomp reads them) of
// the model's commands, one per sandbox level. Built once with libseccomp.
// Thread-safe.
//
//  - both levels: keyctl, add_key and request_key fail with ENOSYS (as on a
//    kernel without keys), so a command reaches none of the caller's
//    keyrings (session, process, thread, user keyring);
//  - read-only level: also socket(AF_UNIX, …) fails with EACCES and io_uring
//    is not there (ENOSYS); system calls of other architectures (32-bit
//    programs) end the process;
//  - writable level: 32-bit programs run, under the same keyring rule.

#include <string>

#include "internal/base/result.h"
#include "internal/base/unique_fd.h"

namespace quorel::tools {

enum class SandboxLevel;

// The level's program, in bytes.
const base::Result<std::string>& SeccompProgram(SandboxLevel level);

// A descriptor bubblewrap reads the level's program from, at its start.
base::Result<base::UniqueFd> SeccompProgramDescriptor(SandboxLevel level);

}  // namespace quorel::tools
