// A model's tool-call arguments: the raw JSON check, the compact form written
// into the history, the strict decoder the tools read them with, and the
// one-line preview the user sees.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "internal/agent/arg_preview.h"
#include "internal/base/json.h"
#include "internal/provider/raw_json.h"

namespace {

using quorel::fuzz::Check;

// Decodes every field type a tool asks for, under keys the seeds use.
void DecodeAll(std::string_view text) {
  auto args = quorel::base::ArgsDecoder::Parse(text);
  if (!args) return;
  std::string path;
  int limit = 0;
  int64_t offset = 0;
  double timeout = 0;
  bool all = false;
  std::vector<std::string> paths;
  std::optional<int> line;
  nlohmann::json any;
  (void)args->Get("path", path);
  (void)args->Get("limit", limit);
  (void)args->Get("offset", offset);
  (void)args->Get("timeout", timeout);
  (void)args->Get("replace_all", all);
  (void)args->Get("paths", paths);
  (void)args->Get("line", line);
  (void)args->Get("input", any);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const bool valid = provider::IsValidJson(text);
  const std::string compact = provider::CompactRawJson(text);
  if (valid) {
    // The compact form is one JSON value with the same meaning.
    Check(provider::IsValidJson(compact));
    auto before = base::ParseJson(text);
    auto after = base::ParseJson(compact);
    Check(before.has_value() && after.has_value() && *before == *after);
    Check(provider::CompactRawJson(compact) == compact);
  } else {
    Check(compact == text);
  }
  (void)provider::ParseOrderedJson(text);
  DecodeAll(text);

  // The first byte picks the tool whose preview is made.
  static constexpr std::string_view kTools[] = {"read", "bash", "grep", "web_fetch", "edit",
                                                "write", "todo", "mcp__x__y"};
  std::string_view tool = kTools[size == 0 ? 0 : data[0] % std::size(kTools)];
  std::string preview = agent::TrimArgPreview(tool, text);
  Check(preview.size() <= agent::kMaxArgPreviewRunes * 4);
  (void)agent::RawJsonStringField(text, "path");
  return 0;
}
