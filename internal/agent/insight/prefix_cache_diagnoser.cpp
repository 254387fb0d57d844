#include "internal/agent/insight/prefix_cache_diagnoser.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/agent/local_lane.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace quorel::agent {
namespace {

int64_t EstimateTextTokens(std::string_view text) {
  return static_cast<int64_t>(base::CountRunes(text) / 4);
}

// The JSON of the first 8 messages, or "" with fewer.
std::string HeadFingerprint(const std::vector<provider::Message>& messages) {
  if (messages.size() < kHeadFingerprintMsgs) return "";
  base::JsonWriter w;
  w.BeginArray();
  for (size_t i = 0; i < kHeadFingerprintMsgs; ++i) provider::WriteJson(w, messages[i]);
  w.EndArray();
  return w.Take();
}

}  // namespace

std::string MessageFingerprint(const provider::Message& message) {
  std::string buf;
  buf.reserve(message.role.size() + message.content.size() + message.tool_call_id.size() +
              message.name.size() + 4);
  buf += message.role;
  buf += '\0';
  buf += message.content;
  buf += '\0';
  buf += message.tool_call_id;
  buf += '\0';
  buf += message.name;
  buf += '\0';
  if (!message.tool_calls.empty()) {
    base::JsonWriter w;
    w.BeginArray();
    for (const provider::ToolCall& call : message.tool_calls) provider::WriteJson(w, call);
    w.EndArray();
    buf += w.Take();
  }
  return Sha256Hex(buf).substr(0, 16);
}

int64_t PrefixBreak(const std::vector<std::string>& previous,
                    const std::vector<std::string>& current) {
  const size_t n = std::min(previous.size(), current.size());
  for (size_t i = 0; i < n; ++i) {
    if (previous[i] != current[i]) return static_cast<int64_t>(i);
  }
  if (current.size() < previous.size()) return static_cast<int64_t>(current.size());
  return -1;
}

PrefixCacheDiagnoser::Tracker& PrefixCacheDiagnoser::TrackerFor(std::string_view session_id) {
  std::lock_guard lock(mu_);
  auto it = trackers_.find(session_id);
  if (it == trackers_.end()) {
    it = trackers_.emplace(std::string(session_id), std::make_unique<Tracker>()).first;
  }
  return *it->second;
}

CacheDiag PrefixCacheDiagnoser::Diagnose(std::string_view session_id, std::string_view system,
                                         std::string_view tools_json,
                                         std::vector<provider::Message>& messages,
                                         std::string_view intent, std::string_view compaction) {
  CacheDiag d;
  d.system_hash = Sha256Hex(system);
  d.tools_hash = Sha256Hex(tools_json);
  d.head_hash = Sha256Hex(HeadFingerprint(messages));
  d.intent = std::string(intent);
  d.compaction = std::string(compaction);
  d.prefix_break = -1;
  std::vector<std::string> fingerprints;
  fingerprints.reserve(messages.size());
  for (const provider::Message& m : messages) fingerprints.push_back(MessageFingerprint(m));

  Tracker& t = TrackerFor(session_id);
  std::lock_guard lock(t.mu);
  const int64_t brk = t.has_prev ? PrefixBreak(t.prev_fingerprints, fingerprints) : -1;
  if (brk >= 0) {
    d.prefix_break = brk;
    int64_t tokens = EstimateTextTokens(system) + EstimateTextTokens(tools_json);
    for (int64_t i = 0; i < brk; ++i) tokens += messages[static_cast<size_t>(i)].EstimatedTokens();
    d.prefix_break_tokens = tokens;
  }
  if (t.has_prev) {
    if (d.system_hash != t.prev_system_hash) {
      d.miss_cause = "system";
      d.changed.push_back("system");
    }
    if (d.tools_hash != t.prev_tools_hash) {
      if (d.miss_cause.empty()) d.miss_cause = "tools";
      d.changed.push_back("tools");
    }
    if (brk >= 0) {
      if (d.miss_cause.empty()) {
        d.miss_cause = brk >= static_cast<int64_t>(kHeadFingerprintMsgs) ? "prefix" : "head";
      }
      d.changed.push_back(fmt::format("messages[{}]", brk));
    }
    if (d.intent != t.prev_intent) d.changed.push_back("intent");
  } else {
    d.miss_cause = "first";
  }
  d.hit_ratio = t.total_tokens >= 1
                    ? static_cast<double>(t.hit_tokens) / static_cast<double>(t.total_tokens)
                    : -1;
  t.prev_system_hash = d.system_hash;
  t.prev_tools_hash = d.tools_hash;
  t.prev_head_hash = d.head_hash;
  t.prev_intent = d.intent;
  t.prev_fingerprints = std::move(fingerprints);
  t.has_prev = true;
  return d;
}

void PrefixCacheDiagnoser::ObserveUsage(std::string_view session_id, const provider::Usage& usage) {
  Tracker& t = TrackerFor(session_id);
  std::lock_guard lock(t.mu);
  t.total_tokens += usage.TotalInput();
  t.hit_tokens += usage.CacheHitTokens();
}

}  // namespace quorel::agent
