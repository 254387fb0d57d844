/*
 * Explains, request by request, why a provider's prompt cache may have missed. Diagnose hashes the
 * system text and the tool definitions, fingerprints each message, and compares all of it with
 * what the session's tracker kept of the request before; then it stores the new values for the
 * next call. ObserveUsage adds up token counts in the same tracker, and Diagnose turns them into a
 * hit ratio. Hashes are remembered beside the texts they were taken of, so unchanged text is
 * compared instead of hashed again. One mutex guards the tracker table and the shared text memos,
 * and each tracker has its own for its history.
 */
#include "internal/agent/insight/prefix_cache_diagnoser.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "internal/base/digest.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace quorel::agent {
namespace {

// SHA-256 over several parts with one reusable context and the digest fetched
// once: the fingerprints of a long history are taken at every step.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {}
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Has to come before the parts of each new digest: First8 finalizes the context, and OpenSSL
  // needs a new init before it can be used again.
  void Begin() { EVP_DigestInit_ex(ctx_, Md(), nullptr); }
  void Add(std::string_view part) { EVP_DigestUpdate(ctx_, part.data(), part.size()); }
  // The length is given explicitly, since a view made from the bare literal would end at the zero
  // byte and be empty.
  void AddZero() { Add(std::string_view("\0", 1)); }
  // The first 8 bytes of the digest, big-endian.
  uint64_t First8() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, digest, &len);
    uint64_t out = 0;
    // Each step moves the earlier bytes up by eight bits, so the bytes 01 02 give 0x0102 and
    // printing the number in hex gives the digest's own leading digits.
    for (unsigned int i = 0; i < std::min(len, 8u); ++i) out = (out << 8) | digest[i];
    return out;
  }

 private:
  static const EVP_MD* Md() {
    // A function-local static is initialized once, even with several threads, so the algorithm is
    // looked up a single time. It is kept for the life of the process; if the fetch fails, the
    // built-in EVP_sha256 takes its place.
    static const EVP_MD* md = [] {
      const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
      return fetched != nullptr ? fetched : EVP_sha256();
    }();
    return md;
  }
  EVP_MD_CTX* ctx_;
};

// The zero bytes keep neighbouring fields apart, so text moved from one field to the next changes
// the hash. Fields not added here, such as reasoning_content, can change without counting as a
// prefix break.
uint64_t Fingerprint(Sha256& sha, const provider::Message& message) {
  sha.Begin();
  sha.Add(message.role);
  sha.AddZero();
  sha.Add(message.content);
  sha.AddZero();
  sha.Add(message.tool_call_id);
  sha.AddZero();
  sha.Add(message.name);
  sha.AddZero();
  if (!message.tool_calls.empty()) {
    base::JsonWriter w;
    w.BeginArray();
    for (const provider::ToolCall& call : message.tool_calls) provider::WriteJson(w, call);
    w.EndArray();
    sha.Add(w.Take());
  }
  return sha.First8();
}

// Whether the memo was taken of exactly these texts: every byte compared,
// the cheap length checks first.
bool Describes(const provider::FingerprintMemo& memo, const provider::Message& m) {
  return memo.content.size() == m.content.size() && memo.role == m.role &&
         memo.tool_call_id == m.tool_call_id && memo.name == m.name &&
         memo.tool_calls == m.tool_calls && memo.content == m.content;
}

// The message's fingerprint, from its memo while the memo still describes it.
uint64_t MemoFingerprint(Sha256& sha, provider::Message& m) {
  if (m.cached_fingerprint == nullptr || !Describes(*m.cached_fingerprint, m)) {
    // A new memo object replaces the old one, which is const and may be shared with copies of the
    // message; those keep the memo that fits their own text.
    m.cached_fingerprint = std::make_shared<const provider::FingerprintMemo>(
        provider::FingerprintMemo{.fingerprint = Fingerprint(sha, m),
                                  .role = m.role,
                                  .content = m.content,
                                  .tool_call_id = m.tool_call_id,
                                  .name = m.name,
                                  .tool_calls = m.tool_calls});
  }
  return m.cached_fingerprint->fingerprint;
}

// A rough estimate of four characters to a token, rounded down: 7 characters count as 1 and 3 as
// 0.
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
  Sha256 sha;
  return fmt::format("{:016x}", Fingerprint(sha, message));
}

// Equal lists of 6 and then 4 entries give 4, the place where the shorter one ends. Growing from 4
// to 6 gives -1, because everything sent before is still in place.
int64_t PrefixBreak(const std::vector<uint64_t>& previous, const std::vector<uint64_t>& current) {
  const size_t n = std::min(previous.size(), current.size());
  for (size_t i = 0; i < n; ++i) {
    if (previous[i] != current[i]) return static_cast<int64_t>(i);
  }
  if (current.size() < previous.size()) return static_cast<int64_t>(current.size());
  return -1;
}

std::shared_ptr<PrefixCacheDiagnoser::Tracker> PrefixCacheDiagnoser::TrackerFor(
    std::string_view session_id) {
  std::lock_guard lock(mu_);
  auto it = trackers_.find(session_id);
  if (it == trackers_.end()) {
    it = trackers_.emplace(std::string(session_id), std::make_shared<Tracker>()).first;
    // One call adds at most one tracker, so removing one is enough to get back to the limit.
    if (trackers_.size() > kMaxTrackedSessions) {
      auto oldest = trackers_.end();
      for (auto t = trackers_.begin(); t != trackers_.end(); ++t) {
        // The new entry is skipped because its stamp is still 0 and it would otherwise be picked
        // as the oldest. Erasing another map entry leaves the iterator it valid.
        if (t != it && (oldest == trackers_.end() || t->second->used < oldest->second->used)) {
          oldest = t;
        }
      }
      if (oldest != trackers_.end()) trackers_.erase(oldest);
    }
  }
  it->second->used = ++used_;
  return it->second;
}

CacheDiag PrefixCacheDiagnoser::Diagnose(std::string_view session_id, std::string_view system,
                                         std::string_view tools_json,
                                         std::vector<provider::Message>& messages,
                                         std::string_view intent, std::string_view compaction) {
  CacheDiag d;
  {
    // The lock ends with this block: TrackerFor takes the same mutex, which is not recursive.
    std::lock_guard lock(mu_);
    d.system_hash = HashOf(system_memo_, system);
    d.tools_hash = HashOf(tools_memo_, tools_json);
  }
  d.intent = std::string(intent);
  d.compaction = std::string(compaction);
  d.prefix_break = -1;
  std::vector<uint64_t> fingerprints;
  fingerprints.reserve(messages.size());
  Sha256 sha;
  // Done before the tracker is locked, so hashing a long history does not hold up others. It may
  // replace memos in the caller's messages, so no other thread may use that vector meanwhile.
  for (provider::Message& m : messages) fingerprints.push_back(MemoFingerprint(sha, m));

  // This reference keeps the tracker alive if another session's call evicts it. It is declared
  // before the lock, so the mutex is released before the tracker can go away.
  const std::shared_ptr<Tracker> tracker = TrackerFor(session_id);
  Tracker& t = *tracker;
  std::lock_guard lock(t.mu);
  d.head_hash = HeadHash(t, messages);
  const int64_t brk = t.has_prev ? PrefixBreak(t.prev_fingerprints, fingerprints) : -1;
  if (brk >= 0) {
    d.prefix_break = brk;
    int64_t tokens = EstimateTextTokens(system) + EstimateTextTokens(tools_json);
    // The break is at most the current message count, so each index below it is valid. Only
    // messages before the break count, together with the system text and the tools.
    for (int64_t i = 0; i < brk; ++i) tokens += messages[static_cast<size_t>(i)].EstimatedTokens();
    d.prefix_break_tokens = tokens;
  }
  if (t.has_prev) {
    // The checks run in the order system, tools, messages. The first difference becomes the cause,
    // while each one is listed in changed.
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
        // Index 7 is the last that counts as "head"; index 8 is already "prefix".
        d.miss_cause = brk >= static_cast<int64_t>(kHeadFingerprintMsgs) ? "prefix" : "head";
      }
      d.changed.push_back(fmt::format("messages[{}]", brk));
    }
    // A changed intent is listed but never becomes the cause.
    if (d.intent != t.prev_intent) d.changed.push_back("intent");
  } else {
    d.miss_cause = "first";
  }
  // Covers the usage observed before this request; -1 means that no input tokens were counted yet,
  // which differs from a real ratio of 0.
  d.hit_ratio = t.total_tokens >= 1
                    ? static_cast<double>(t.hit_tokens) / static_cast<double>(t.total_tokens)
                    : -1;
  // Stored only after the comparisons above, which need the old values. The fingerprints are moved
  // away here and must not be read afterwards.
  t.prev_system_hash = d.system_hash;
  t.prev_tools_hash = d.tools_hash;
  t.prev_intent = d.intent;
  t.prev_fingerprints = std::move(fingerprints);
  t.has_prev = true;
  return d;
}

// The caller must hold t.mu, since the kept head and its hash are read and replaced here. An empty
// head_hash means that nothing was hashed yet.
std::string PrefixCacheDiagnoser::HeadHash(Tracker& t,
                                            const std::vector<provider::Message>& messages) {
  const size_t n = std::min(messages.size(), kHeadFingerprintMsgs);
  const auto head = messages.begin() + static_cast<std::ptrdiff_t>(n);
  if (t.head_hash.empty() || !std::equal(messages.begin(), head, t.head.begin(), t.head.end())) {
    t.head.assign(messages.begin(), head);
    // With fewer than 8 messages the fingerprint text is empty, so all such short lists share one
    // head hash.
    t.head_hash = base::Sha256Hex(HeadFingerprint(messages));
  }
  return t.head_hash;
}

// The caller must hold mu_. The empty hash marks an unused memo, so an empty text is still hashed
// on first use although it equals the memo's initial text.
std::string PrefixCacheDiagnoser::HashOf(HashedText& memo, std::string_view text) {
  if (memo.hash.empty() || memo.text != text) {
    memo.text = std::string(text);
    memo.hash = base::Sha256Hex(text);
  }
  return memo.hash;
}

// Also counts as a use of the session for eviction, and may create its tracker. has_prev stays
// false then, so the next request is still diagnosed as the first.
void PrefixCacheDiagnoser::ObserveUsage(std::string_view session_id, const provider::Usage& usage) {
  const std::shared_ptr<Tracker> tracker = TrackerFor(session_id);
  Tracker& t = *tracker;
  std::lock_guard lock(t.mu);
  t.total_tokens += usage.TotalInput();
  t.hit_tokens += usage.CacheHitTokens();
}

}  // namespace quorel::agent
