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
  // The file name of the report's error artifact, which the sender delivers.
  std::string artifact{};
  // What became of the delivery, as far as the caller waited for it: off
  // (no sender), sent (the collector accepted it), later (kept here and sent
  // by a later pass), never (it can never be sent); with the reason in the
  // user's words and the transfer's own text as its detail.
  enum class Delivery { kOff, kSent, kLater, kNever };
  Delivery delivery = Delivery::kOff;
  std::string delivery_reason{};
  std::string delivery_detail{};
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
