#pragma once
// The harnesses' own checks: a broken property is a finding, reported with
// the line that found it.

#include <cstdio>
#include <cstdlib>
#include <source_location>

namespace quorel::fuzz {

inline void Check(bool ok, std::source_location where = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed at %s:%u\n", where.file_name(), unsigned(where.line()));
  std::abort();
}

}  // namespace quorel::fuzz
