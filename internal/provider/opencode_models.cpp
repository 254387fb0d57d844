/*
 * Runs one exchange in a straight line: send the request, read the whole body, decode the ids,
 * sort them. The reading and decoding helpers report failure as an empty optional, and the fetch
 * function folds that into the upstream kind together with the HTTP status. A failed send is the
 * one path to the network kind.
 */
#include "internal/provider/opencode_models.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/provider/curl_transport.h"
#include "internal/provider/session_fallback.h"

namespace quorel::provider {
namespace {

// The whole body, or nullopt when reading fails.
std::optional<std::string> ReadBody(const base::Context& ctx, ResponseBody& body) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    base::Result<size_t> n = body.Read(ctx, buf, sizeof buf);
    if (!n) return std::nullopt;
    // A zero count marks the end of the body. A failed read before it discards what was gathered,
    // so a cut-off list is not decoded as a full one.
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// The ids of {"data":[{"id":"..."},...]}; nullopt when the body has another shape.
std::optional<std::vector<std::string>> DecodeIds(std::string_view text) {
  base::Result<nlohmann::json> parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::vector<std::string> ids;
  auto data = parsed->find("data");
  if (data == parsed->end() || data->is_null()) return ids;
  if (!data->is_array()) return std::nullopt;
  for (const nlohmann::json& item : *data) {
    // Nulls and missing ids are skipped, but a wrong type rejects the whole list:
    // [null,{"id":"a"}] gives {"a"}, while [{"id":"a"},{"id":7}] gives nullopt.
    if (item.is_null()) continue;
    if (!item.is_object()) return std::nullopt;
    auto id = item.find("id");
    if (id == item.end() || id->is_null()) continue;
    if (!id->is_string()) return std::nullopt;
    std::string trimmed(base::TrimSpace(id->get<std::string>()));
    if (!trimmed.empty()) ids.push_back(std::move(trimmed));
  }
  return ids;
}

}  // namespace

std::string_view ToString(OpenCodeGoModelsKind kind) {
  switch (kind) {
    case OpenCodeGoModelsKind::kOk:
      return "ok";
    case OpenCodeGoModelsKind::kNetworkError:
      return "network_error";
    case OpenCodeGoModelsKind::kUpstreamError:
      return "upstream_error";
  }
  return "upstream_error";
}

OpenCodeGoModelsResult FetchOpenCodeGoModels(const base::Context& ctx, std::string_view key,
                                             std::string_view endpoint, HttpTransport* transport) {
  // Declared before the response, so it is destroyed after it and the transport outlives the body
  // it produced.
  std::unique_ptr<HttpTransport> own;
  if (transport == nullptr) {
    own = std::make_unique<CurlTransport>();
    transport = own.get();
  }
  HttpRequest request{.method = "GET",
                      .url = std::string(endpoint.empty() ? kOpenCodeGoModelsURL : endpoint),
                      .headers = {{"Authorization", "Bearer " + std::string(key)},
                                  {"User-Agent", "quorel"},
                                  {"x-opencode-session", NewSessionFallback()}},
                      .body = {}};
  base::Result<HttpResponse> response = transport->Send(ctx, request);
  if (!response) {
    return {.kind = OpenCodeGoModelsKind::kNetworkError, .err = response.error().What()};
  }
  // Closes the body on every return below. It is declared after the response, so it runs while the
  // response still owns the body.
  struct Closer {
    ResponseBody* body;
    ~Closer() {
      if (body != nullptr) body->Close();
    }
  } closer{response->body.get()};
  // Keeps the real status, so a 200 with an unusable body is reported as an upstream error with
  // status 200.
  const OpenCodeGoModelsResult upstream{.kind = OpenCodeGoModelsKind::kUpstreamError,
                                        .status = response->status};
  if (response->status != 200 || response->body == nullptr) return upstream;
  std::optional<std::string> body = ReadBody(ctx, *response->body);
  if (!body) return upstream;
  std::optional<std::vector<std::string>> ids = DecodeIds(*body);
  if (!ids || ids->empty()) return upstream;
  // Sorting does not remove duplicates: an id listed twice is returned twice.
  std::sort(ids->begin(), ids->end());
  return {.kind = OpenCodeGoModelsKind::kOk, .models = std::move(*ids), .status = 200};
}

}  // namespace quorel::provider
