#pragma once
// The live save pipeline: the edited live editor HTML of a document checked
// against the package it was opened from, spliced into the main part, the
// result proved sound and the package written again with only the main part
// replaced. One call, one save; the package belongs to the call.

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/docedit/fidelity.h"
#include "internal/docedit/records.h"

namespace quorel::docedit {

struct LiveSaveOptions {
  // Kept for callers that set it; the save never reads it.
  bool touch_modified = false;
};

// Errors: "docx live save: nil package", "docx live save: main part %q not
// found", the refusal of an encrypted or macro-enabled package, the source
// index's error, and the SpliceErrors of reading, validating, splicing and
// checking. `report` holds what the splice collected, also on failure. The
// package is left holding the new main part once the checks pass.
base::Result<std::string> LiveSave(FidelityPackage* package, std::string_view html,
                                   const LiveSaveOptions& options, SpliceReport& report);

}  // namespace quorel::docedit
