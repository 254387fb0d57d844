/*
 * Fingerprints a request's system prompt, tools and message head, and names what changed since the
 * session's previous request. Diagnose stores its result as the next baseline, while ObserveUsage
 * sets the hit ratio that later diagnoses report. Both reach the per-session trackers under mu_.
 */
#include "internal/agent/cache_diagnosis.h"

#include <fmt/format.h>

namespace quorel::agent {
namespace {

// FNV-1a, 64 bits, as 16 hex digits: cheap and stable across runs.
std::string Hash(std::string_view text, uint64_t h = 14695981039346656037ULL) {
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return fmt::format("{:016x}", h);
}

std::string HeadHash(const std::vector<provider::Message>& messages) {
  // The first user message and what came before it: the stable head of a session.
  uint64_t h = 14695981039346656037ULL;
  std::string acc;
  for (const provider::Message& m : messages) {
    // The NUL after each part keeps role "a" with content "bc" apart from "ab" with "c".
    acc += m.role;
    acc += '\0';
    acc += m.content;
    acc += '\0';
    if (m.role == "user") break;
  }
  return Hash(acc, h);
}

}  // namespace

CacheDiag HashCacheDiagnoser::Diagnose(std::string_view session_id, std::string_view system,
                                       std::string_view tools_json,
                                       const std::vector<provider::Message>& messages,
                                       std::string_view intent, std::string_view compaction) {
  CacheDiag d;
  d.system_hash = Hash(system);
  d.tools_hash = Hash(tools_json);
  d.head_hash = HeadHash(messages);
  d.intent = std::string(intent);
  d.compaction = std::string(compaction);
  std::lock_guard lock(mu_);
  Tracker& t = trackers_[std::string(session_id)];
  if (!t.seen) {
    d.miss_cause = "first_request";
  } else {
    if (t.last.system_hash != d.system_hash) d.changed.push_back("system");
    if (t.last.tools_hash != d.tools_hash) d.changed.push_back("tools");
    if (t.last.head_hash != d.head_hash) d.changed.push_back("head");
    // The first change names the cause: with tools and head both changed it is "tools_changed".
    if (!d.changed.empty()) d.miss_cause = d.changed.front() + "_changed";
  }
  d.hit_ratio = t.hit_ratio;
  t.last = d;
  t.seen = true;
  return d;
}

void HashCacheDiagnoser::ObserveUsage(std::string_view session_id, const provider::Usage& usage) {
  const int64_t total = usage.TotalInput();
  // Without input tokens the old ratio stays, and nothing is divided by zero.
  if (total <= 0) return;
  std::lock_guard lock(mu_);
  // Replaces the ratio rather than averaging: 90 cached of 120 tokens gives 0.75.
  trackers_[std::string(session_id)].hit_ratio =
      static_cast<double>(usage.CacheHitTokens()) / static_cast<double>(total);
}

}  // namespace quorel::agent
