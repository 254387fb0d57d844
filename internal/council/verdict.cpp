/*
 * Renders a verdict as Markdown in one pass over roles_order, taking answers from the verdict and
 * headings from Roles().
 */
#include "internal/council/verdict.h"

#include "internal/council/roles.h"

namespace quorel::council {

std::string RenderVerdict(const Verdict& verdict) {
  std::string out = "## Совет экспертов\n\n";
  for (const std::string& id : verdict.roles_order) {
    auto answer = verdict.roles.find(id);
    // Experts who missed the round stay in roles_order, so absent answers are normal here.
    if (answer == verdict.roles.end() || answer->second.empty()) continue;
    auto role = Roles().find(id);
    out += "### ";
    // An id unknown to Roles() serves as its own heading.
    out += role == Roles().end() ? id : role->second.name;
    out += "\n";
    out += answer->second;
    out += "\n\n";
  }
  if (!verdict.synthesis.empty()) {
    out += "### Синтез\n";
    out += verdict.synthesis;
    out += "\n";
  }
  return out;
}

}  // namespace quorel::council
