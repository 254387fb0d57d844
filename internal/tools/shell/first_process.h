#pragma once
// The first process of a bubblewrap sandbox: the command runs under it and
// the PID namespace stays up after the command while late output is still
// being written. Thread-safe.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/unique_fd.h"

namespace quorel::tools {

// The argv that runs `argv` under the first process, which waits for late
// output at most `wait`. `init`: the open init program (started through
// /proc/self/fd), or -1 for the shell script that does its work.
std::vector<std::string> LingerCommand(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds wait, int init);

// The init program `chosen`, else the one beside the program, else the one
// this build made; an invalid descriptor when none is a program file.
base::UniqueFd OpenInit(const std::optional<std::filesystem::path>& chosen);

}  // namespace quorel::tools
