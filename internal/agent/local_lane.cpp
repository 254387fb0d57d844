/*
 * Condenses tool output through one short chat call and remembers the result. Summarize hashes the
 * text, looks in the cache, and on a miss sends a shortened copy to the client, then trims, cuts
 * and stores the reply. Any failure on the way yields an empty string and leaves the cache as it
 * was.
 */
#include "internal/agent/local_lane.h"

#include <fmt/format.h>

#include "internal/base/digest.h"
#include "internal/base/text.h"
#include "internal/provider/chat_request.h"
#include "internal/provider/openai_compat.h"
#include "internal/provider/provider.h"

namespace quorel::agent {
namespace {

constexpr int64_t kLocalLaneMaxTokens = 180;
constexpr std::string_view kLocalLanePrompt =
    "Ты — суммаризатор выводов инструментов в ИИ-агенте. Выдай краткую сводку (до 350 символов, "
    "3–5 пунктов): что произошло, ключевые цифры и ошибки, что важно для следующего шага. Только "
    "факты, без вступлений и воды.";

}  // namespace

std::string TrimForLocalLane(std::string_view text) {
  // At 16,000 bytes the text still goes whole; at 16,001 just the single middle byte gives way to
  // the marker.
  if (text.size() <= 2 * kLocalLaneInputLimit) return std::string(text);
  return fmt::format("{}\n...[середина опущена, см. tail]...\n{}",
                     text.substr(0, kLocalLaneInputLimit),
                     text.substr(text.size() - kLocalLaneInputLimit));
}

std::unique_ptr<LocalSummarizer> LocalSummarizer::New(std::string model, std::string base_url,
                                                      base::Duration timeout, int64_t min_chars,
                                                      int64_t max_per_compaction) {
  if (base_url.empty()) base_url = std::string(provider::kOllamaOpenAIBaseURL);
  // `model` is passed without std::move because the constructor call below still needs it.
  std::shared_ptr<provider::Provider> client = provider::NewOpenAICompat(
      "", std::move(base_url), model, {provider::WithOpenAIName("ollama")});
  return std::make_unique<LocalSummarizer>(std::move(client), std::move(model), timeout, min_chars,
                                           max_per_compaction);
}

LocalSummarizer::LocalSummarizer(std::shared_ptr<provider::Provider> provider, std::string model,
                                 base::Duration timeout, int64_t min_chars,
                                 int64_t max_per_compaction)
    : client_(std::move(provider)),
      model_(std::move(model)),
      timeout_(timeout > base::Duration::zero() ? timeout : kDefaultLocalLaneTimeout),
      min_chars_(min_chars > 0 ? min_chars : kDefaultLocalLaneMinChars),
      max_per_compaction_(max_per_compaction > 0 ? max_per_compaction
                                                 : kDefaultLocalLaneMaxPerCompaction) {
  // With neither a model name nor a client the name stays empty, which does no harm because
  // Summarize returns before using it.
  if (model_.empty() && client_ != nullptr) model_ = client_->DefaultModel();
}

std::string LocalSummarizer::Summarize(std::string_view text) {
  if (text.empty() || client_ == nullptr) return {};
  // The key covers the full text, not the trimmed copy, so two long outputs that differ only in
  // the omitted middle get separate entries.
  const std::string key = base::Sha256Hex(text);
  {
    // The lock ends with this block, before the model call. Two threads that miss on the same text
    // may therefore both call the model, and the later one overwrites the entry.
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  }
  // The context starts from Background, so no caller's cancellation reaches this call; the timeout
  // is what bounds it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout_);
  base::ScopedCancel release(cancel);
  provider::ChatRequest request;
  request.model = model_;
  request.max_tokens = kLocalLaneMaxTokens;
  provider::Message system;
  system.role = "system";
  system.content = std::string(kLocalLanePrompt);
  provider::Message user;
  user.role = "user";
  user.content = TrimForLocalLane(text);
  request.messages = {std::move(system), std::move(user)};
  base::Result<provider::ChatResponse> reply = client_->Chat(ctx, request);
  if (!reply) return {};
  std::string summary(base::TrimSpace(reply->message.content));
  // Trimming comes first, so a reply of nothing but whitespace counts as a failure and is asked
  // for again next time.
  if (summary.empty()) return {};
  summary = std::string(base::CutUtf8(summary, kLocalLaneSummaryMaxBytes));
  std::lock_guard lock(mu_);
  cache_[key] = summary;
  return summary;
}

}  // namespace quorel::agent
