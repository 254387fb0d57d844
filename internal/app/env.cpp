/*
 * Reads environment variables as text, integers or finite reals; unset, empty and unparsable
 * numbers all give nullopt.
 */
#include "internal/app/env.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "internal/base/text.h"

namespace quorel::app {

std::string Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? std::string(v) : std::string();
}

std::optional<int64_t> EnvAtoi(std::string_view name) {
  const std::string v = Getenv(name);
  if (v.empty()) return std::nullopt;
  return base::ParseDecimalInt64(v);
}

std::optional<double> EnvParseFloat(std::string_view name) {
  const std::string v = Getenv(name);
  // strtod skips leading space by itself, so it is refused here.
  if (v.empty() || base::IsSpaceRune(static_cast<unsigned char>(v[0]))) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(v.c_str(), &end);
  // Rejects trailing text ("1.5x"), values out of range, and "inf" or "nan", which strtod accepts.
  if (end != v.c_str() + v.size() || errno == ERANGE || !std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace quorel::app
