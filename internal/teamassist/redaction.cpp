#include "internal/teamassist/redaction.h"

#include <array>
#include <memory>

#include <re2/re2.h>

namespace quorel::teamassist {
namespace {

struct Pattern {
  std::unique_ptr<RE2> re;
  std::string rewrite;
};

// Compiled once; RE2 objects are safe to share between threads.
const std::array<Pattern, 7>& Patterns() {
  static const std::array<Pattern, 7> patterns = [] {
    auto make = [](const char* re, const char* rewrite) {
      return Pattern{std::make_unique<RE2>(re), rewrite};
    };
    return std::array<Pattern, 7>{
        make(R"(sk-[A-Za-z0-9]{8,})", "[redacted]"),
        // The names in any letter case: "API_KEY=..." is as secret as "api_key=...".
        make(R"((?i)((?:api[_-]?key|token|password|secret)[=:]\s*)[A-Za-z0-9_\-\.]{4,})",
             R"(\1[redacted])"),
        make(R"([A-Za-z]:\\[^\s]+)", "[redacted]"),
        make(R"(\\\\[^\s]+)", "[redacted]"),
        make(R"((?i)(?:/home/|/var/|/etc/|/usr/|/opt/|/srv/|/tmp/|/root/)[^\s]+)", "[redacted]"),
        make(R"(~/[^\s]+)", "[redacted]"),
        make(R"(eyJ[A-Za-z0-9_\-]{6,}\.[A-Za-z0-9_\-\.]+\.[A-Za-z0-9_\-]+)", "[redacted]"),
    };
  }();
  return patterns;
}

}  // namespace

std::string RedactSecrets(std::string_view text) {
  std::string out(text);
  for (const Pattern& p : Patterns()) RE2::GlobalReplace(&out, *p.re, p.rewrite);
  return out;
}

}  // namespace quorel::teamassist
