#pragma once
// Whether a model can take images: by its name (for the clients' own model
// lists) and by asking a provider (for the agent, before it sends images).

#include <string_view>

#include "internal/base/context.h"
#include "internal/provider/provider.h"

namespace quorel::provider {

// True for names that begin with "claude" (after trimming, any case) and for
// "deepseek-v4-flash".
bool VisionByModelName(std::string_view model);

// Whether `provider` can take images for `model`. A group asks its members
// that can serve the model and answers true only when at least one was asked
// and all said true; any other provider answers from its model list (a
// failing Models is logged and counts as no vision). Never fails.
bool SupportsVision(const base::Context& ctx, Provider* provider, std::string_view model);

}  // namespace quorel::provider
