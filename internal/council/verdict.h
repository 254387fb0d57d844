#pragma once
// The outcome of a council round (each expert's answer and the synthesis),
// of a deep council, and their Markdown form for the model. Plain values.

#include <map>
#include <string>
#include <vector>

namespace quorel::council {

struct Verdict {
  std::map<std::string, std::string> roles;  // role id -> that expert's answer
  std::vector<std::string> roles_order;      // the preset's role ids in order
  std::string synthesis;

  bool operator==(const Verdict&) const = default;
};

struct DeepResult {
  Verdict verdict;
  int rounds = 0;
  bool converged = false;
};

// "## Совет экспертов", one "### <name>" section per expert who answered (in
// preset order) and "### Синтез" when there is one.
std::string RenderVerdict(const Verdict& verdict);

}  // namespace quorel::council
