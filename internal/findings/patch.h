#pragma once
// Partial updates of a finding and of a backlog task: a field is present when
// the caller gave it, even with an empty value (a missing key or null is
// absent).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/findings/records.h"

namespace quorel::findings {

struct RegistryPatch {
  std::optional<std::string> status, priority, symptom, cause, fix, evidence, source;
  std::optional<std::vector<std::string>> labels;
  std::optional<int64_t> count;
  std::optional<std::string> id, kind, component, origin, class_, subclass;
  std::optional<std::map<std::string, Ground>> grounds;
  std::optional<std::string> trap, outcome_id;
  std::optional<std::vector<std::string>> aliases;
  std::optional<bool> must_read;
};

struct BacklogPatch {
  std::optional<std::string> status, priority, title, why;
  std::optional<std::vector<std::string>> labels;
};

base::Result<RegistryPatch> ReadRegistryPatch(const json& value);
base::Result<BacklogPatch> ReadBacklogPatch(const json& value);

}  // namespace quorel::findings
