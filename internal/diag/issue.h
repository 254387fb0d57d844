#pragma once
// Problem reports: what a user tells about a problem becomes a finding of its
// own (source "manual"), an error artifact and an entry of the ring.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/result.h"
#include "internal/diag/capture.h"
#include "internal/diag/ring.h"
#include "internal/findings/records.h"

namespace quorel::diag {

struct IssueEntry {
  std::string symptom{};
  std::string steps{};
  nlohmann::json meta{};  // an object, or null
};

struct IssueResult {
  findings::RegistryEntry entry{};
  bool delivery_enabled = false;
};

// The registry entry's own JSON with "delivery_enabled" added, keys in byte
// order.
base::Result<std::string> MarshalIssueResult(const IssueResult& r);
base::Result<IssueResult> ParseIssueResult(std::string_view bytes);

// Records the report. `wake` wakes the delivery sender and says whether there
// is one. Errors: "описание проблемы обязательно" for a blank symptom, else
// the capture's (nothing then reaches the ring).
base::Result<IssueResult> ReportIssue(CaptureStore& capture, Ring& ring,
                                      const std::function<bool()>& wake, IssueEntry issue,
                                      base::WallTime now);

}  // namespace quorel::diag
