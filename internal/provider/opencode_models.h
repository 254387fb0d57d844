#pragma once
// The model list of the OpenCode Go inference service: one GET, answered as
// one of three kinds (the ids, a network failure, an upstream failure).
// Never fails; safe to call from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/provider/http_transport.h"

namespace quorel::provider {

// Where the list is asked for when no endpoint is given.
inline constexpr std::string_view kOpenCodeGoModelsURL =
    "https://opencode.ai/inference/go/v1/models";

enum class OpenCodeGoModelsKind { kOk, kNetworkError, kUpstreamError };

// "ok", "network_error" or "upstream_error".
std::string_view ToString(OpenCodeGoModelsKind kind);

struct OpenCodeGoModelsResult {
  OpenCodeGoModelsKind kind = OpenCodeGoModelsKind::kNetworkError;
  std::vector<std::string> models{};  // sorted ids, for kOk
  int status = 0;                     // the HTTP status; 0 when no response came
  std::string err{};                  // the transport error's text, for kNetworkError
};

// GETs `endpoint` (kOpenCodeGoModelsURL when empty) with the bearer `key`, the
// user agent "quorel" and the per-process session id, without pacing or
// retries (`ctx` bounds it). A status other than 200, a body that does not
// decode as {"data":[{"id":...}]} or no id left after trimming is an upstream
// error; the ids come back trimmed, without empty ones, in byte order.
// `transport` is borrowed; nullptr: a CurlTransport of its own.
OpenCodeGoModelsResult FetchOpenCodeGoModels(const base::Context& ctx, std::string_view key,
                                             std::string_view endpoint,
                                             HttpTransport* transport = nullptr);

}  // namespace quorel::provider
