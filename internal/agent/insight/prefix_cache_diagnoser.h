#pragma once
// PrefixCacheDiagnoser: the prompt-cache diagnosis by SHA-256 hashes of the
// system text, the tool definitions and the first 8 messages, and by
// per-message fingerprints that locate the first break of the prefix. One
// tracker per session, for the kMaxTrackedSessions sessions used last (an
// older session's next step is diagnosed as its first). Thread-safe.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/cache_diagnosis.h"

namespace quorel::agent {

// Sessions whose trackers are kept: a program that runs session after
// session keeps the memory of the latest only.
inline constexpr size_t kMaxTrackedSessions = 64;

// Messages in the head fingerprint; a break at this index or later is "prefix".
inline constexpr size_t kHeadFingerprintMsgs = 8;

// The first 16 hex digits of SHA-256 over role, content, tool-call id, name
// (each followed by a zero byte) and the JSON of the tool calls. Diagnose
// keeps it (as its 8 bytes) in the message's memo with the texts it was taken
// of, and takes it again when any byte of them differs.
std::string MessageFingerprint(const provider::Message& message);

// The first differing index of `current` against `previous`; the length of
// `current` when it is a shorter prefix of `previous`; -1 when `previous` is a
// prefix of `current`.
int64_t PrefixBreak(const std::vector<uint64_t>& previous, const std::vector<uint64_t>& current);

class PrefixCacheDiagnoser final : public CacheDiagnoser {
 public:
  CacheDiag Diagnose(std::string_view session_id, std::string_view system,
                     std::string_view tools_json, std::vector<provider::Message>& messages,
                     std::string_view intent, std::string_view compaction) override;
  void ObserveUsage(std::string_view session_id, const provider::Usage& usage) override;

 private:
  struct Tracker {
    std::mutex mu;
    std::string prev_system_hash;
    std::string prev_tools_hash;
    std::string prev_intent;
    std::vector<uint64_t> prev_fingerprints;
    bool has_prev = false;
    int64_t hit_tokens = 0;
    int64_t total_tokens = 0;
    uint64_t used = 0;  // guarded by the diagnoser's mu_
    // The head messages of the last request and their hash: an equal head
    // (every field compared) has the same hash.
    std::vector<provider::Message> head;
    std::string head_hash;
  };
  std::shared_ptr<Tracker> TrackerFor(std::string_view session_id);
  // The hash of the head fingerprint text, kept with the head it was taken of.
  static std::string HeadHash(Tracker& t, const std::vector<provider::Message>& messages);

  // The hash of a text, kept with the text: the system text and the tool
  // definitions rarely change between requests, and comparing is cheaper
  // than hashing again.
  struct HashedText {
    std::string text;
    std::string hash;
  };
  std::string HashOf(HashedText& memo, std::string_view text);

  std::mutex mu_;  // guards trackers_, used_ and the text memos
  HashedText system_memo_;
  HashedText tools_memo_;
  // Shared: a step may still hold the tracker of a session just evicted.
  std::map<std::string, std::shared_ptr<Tracker>, std::less<>> trackers_;
  uint64_t used_ = 0;
};

}  // namespace quorel::agent
