// The service's model helpers for recognised documents and voice input:
// merging the tables of several documents, and tidying dictated text.

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/app/http_error.h"
#include "internal/app/mic_clean.h"
#include "internal/app/service.h"
#include "internal/app/table_merge.h"
#include "internal/base/log.h"
#include "internal/base/text.h"

namespace quorel::app {
namespace {

// Both token limits cap the reply, not the prompt. A table reply cut off at this limit usually
// lacks its closing braces, so it fails to parse and TableMerge falls back to the union.
constexpr int64_t kTableMergeMaxTokens = 8192;
constexpr int64_t kMicCleanMaxTokens = 2000;
constexpr base::Duration kMicCleanLimit = std::chrono::seconds(45);

}  // namespace

void to_json(nlohmann::json& j, const MicCleanResult& r) {
  j = nlohmann::json{{"clean", r.clean}, {"model", r.model}};
}

// The match is exact: "EN", "de" and an empty tag all get "Russian". The name only fills the
// filler-word example; the prompt never tells the model which language to answer in.
std::string MicCleanSystemPrompt(std::string_view lang) {
  std::string_view name = "Russian";
  if (lang == "en") name = "English";
  if (lang == "zh") name = "Chinese";
  return fmt::format(
      "You are a dictation editor. The user dictated the following text by voice, so it contains "
      "filler words, hesitations and missing punctuation. Clean it up: remove filler words (like "
      "\"{} fillers such as um/uh/you know/like\"), fix punctuation and capitalization, make it "
      "natural and coherent. Keep the meaning and wording as close to the original as possible. "
      "Reply with ONLY the cleaned text, no explanations, no quotes, no code fences.",
      name);
}

// Every failure, whether of the call, the JSON or the columns, ends in nullopt with the reason in
// the log, because TableMerge has a local union to fall back on. Provenance stays empty on this
// path, since the reply is not asked for it here.
std::optional<TableMergeResponse> Service::TableMergeLLM(
    const base::Context& ctx, const std::vector<TableMergeSource>& sources) const {
  provider::ChatRequest req;
  provider::Message& m = req.messages.emplace_back();
  m.role = "user";
  m.content = TableMergePrompt(sources);
  req.max_tokens = kTableMergeMaxTokens;
  req.temperature = 0;
  base::Result<LLMCall> call = RunLLM(ctx, "table_merge", req);
  if (!call) {
    base::Log("table-merge", "LLM unavailable: {}", call.error().What());
    return std::nullopt;
  }
  // The span runs from the first opening brace to the last closing one, so prose and code fences
  // around the object drop away. Two objects in one reply become a single span, which the parser
  // then rejects.
  const std::string_view object = ExtractJSONObject(call->response.message.content);
  if (object.empty()) {
    base::Log("table-merge", "LLM вернул не JSON");
    return std::nullopt;
  }
  TableMergeResponse out{.method = "llm"};
  try {
    // Both braces were found, so this can only be an object or a parse error.
    const nlohmann::json j = nlohmann::json::parse(object);
    // A missing or null key leaves its vector empty, while a value of the wrong type throws into
    // the catch below. Missing rows are accepted; missing columns are refused further down.
    if (auto it = j.find("columns"); it != j.end() && !it->is_null()) it->get_to(out.columns);
    if (auto it = j.find("rows"); it != j.end() && !it->is_null()) it->get_to(out.rows);
  } catch (const nlohmann::json::exception& e) {
    base::Log("table-merge", "LLM JSON невалиден: {}", e.what());
    return std::nullopt;
  }
  if (out.columns.empty()) {
    base::Log("table-merge", "LLM JSON невалиден: ");
    return std::nullopt;
  }
  return out;
}

// Tries the cheapest way first: a local merge of tables with equal headers, then the model, then a
// local union. The method field tells the caller which of them answered.
base::Result<TableMergeResponse> Service::TableMerge(
    const base::Context& ctx, const std::vector<TableMergeSource>& sources) const {
  if (sources.size() < 2) return std::unexpected(HTTPError(400, "нужно минимум 2 документа"));
  std::vector<SourceTable> tables;
  for (const TableMergeSource& s : sources) {
    for (const PDFTable& t : s.tables) {
      // Tables without headers are left out of both local merges, but the model still gets the
      // sources whole.
      if (!t.headers.empty()) tables.push_back({s.name, t.headers, t.rows});
    }
  }
  if (std::optional<MergedTable> same = MergeIdentical(tables)) {
    return TableMergeResponse{std::move(same->columns), std::move(same->rows),
                              std::move(same->provenance), "identical"};
  }
  if (std::optional<TableMergeResponse> llm = TableMergeLLM(ctx, sources)) return std::move(*llm);
  MergedTable all = UnionMerge(tables);
  // Sources that carry only text give no tables and so no columns; without a model answer there is
  // nothing to return.
  if (all.columns.empty()) return std::unexpected(HTTPError(422, "no_tables"));
  return TableMergeResponse{std::move(all.columns), std::move(all.rows),
                            std::move(all.provenance), "union"};
}

base::Result<MicCleanResult> Service::MicClean(const base::Context& ctx, std::string_view text,
                                               std::string_view lang) const {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return std::unexpected(HTTPError(400, "text is required"));
  // Counted after trimming and in characters, not bytes: 4000 Cyrillic letters pass although they
  // take 8000 bytes.
  if (base::CountRunes(trimmed) > kMicCleanMaxRunes) {
    return std::unexpected(HTTPError(413, "text too long"));
  }
  if (agent_ == nullptr) return std::unexpected(HTTPError(500, "agent unavailable"));
  std::shared_ptr<provider::Provider> p = ActiveProvider();
  if (p == nullptr) return std::unexpected(HTTPError(503, "provider unavailable"));
  provider::ChatRequest req;
  // The agent's active provider is called directly, not through RunLLM, so engine modes have no
  // say here.
  req.model = p->DefaultModel();
  req.system = MicCleanSystemPrompt(lang);
  provider::Message& m = req.messages.emplace_back();
  m.role = "user";
  m.content = std::string(trimmed);
  req.max_tokens = kMicCleanMaxTokens;
  req.temperature = 0;
  auto [call_ctx, cancel] = base::WithTimeout(ctx, kMicCleanLimit);
  // Holds the cancel function for the rest of the scope, so the early returns below release the
  // timeout too.
  base::ScopedCancel release(std::move(cancel));
  base::Result<provider::ChatResponse> reply = p->Chat(call_ctx, req);
  // The provider's own error text is dropped so that upstream details don't reach the client.
  if (!reply) return std::unexpected(HTTPError(502, "mic clean provider error"));
  const std::string_view clean = base::TrimSpace(reply->message.content);
  if (clean.empty()) return std::unexpected(HTTPError(502, "empty mic clean result"));
  return MicCleanResult{std::string(clean), p->DefaultModel()};
}

}  // namespace quorel::app
