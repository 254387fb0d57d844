#pragma once
// The kernel's own files that the model's commands may neither change nor
// read, whatever user they run as: root writes most of /proc/sys
// (kernel/core_pattern, kernel/hostname, vm/drop_caches), /proc/sysrq-trigger
// and much of /sys without a single capability, the owner's write bit being
// all the kernel asks for. Bubblewrap binds these read-only over the
// sandbox's fresh /proc (and /sys at the writable level), where no
// capability is left to undo it. Thread-safe.

#include <filesystem>
#include <vector>

namespace quorel::tools {

// The entries of /proc, outside the per-process ones, that hold a file its
// owner may write and that bubblewrap leaves writable: /proc/sys always
// (where it exists), and of the others those that this kernel has
// (/proc/fs, /proc/acpi, /proc/mtrr, /proc/scsi, …; bubblewrap's --proc
// itself covers /proc/sysrq-trigger, /proc/irq and /proc/bus). Files that
// everyone may write (/proc/pressure/*, meant for everyone) do not count.
// Looked up once, from the process's /proc.
const std::vector<std::filesystem::path>& WritableProcEntries();

// The files of /proc a command may not read: /proc/keys lists the keys of
// the caller's keyrings (where it exists).
const std::vector<std::filesystem::path>& UnreadableProcEntries();

}  // namespace quorel::tools
