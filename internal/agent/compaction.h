#pragma once
// Compactor: the outgoing view of a session's history for one request, with
// the label of the compaction made ("none", "headtail", ...). NoCompaction
// sends the history as it is stored.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/provider/message.h"

namespace quorel::agent {

struct Compaction {
  std::vector<provider::Message> messages{};
  std::string label{};  // "none" when nothing was compacted
  // A working copy of the whole history the next call may reuse (or empty).
  std::vector<provider::Message> spare{};
};

class Compactor {
 public:
  virtual ~Compactor() = default;
  // `previous` is what the session's previous call returned (its messages
  // as sent), or empty: its storage and the messages still equal to what
  // this call makes are kept instead of copied again.
  virtual Compaction Compact(std::string_view session_id,
                             const std::vector<provider::Message>& messages, int64_t sent_len,
                             Compaction previous) = 0;
  Compaction Compact(std::string_view session_id, const std::vector<provider::Message>& messages,
                     int64_t sent_len) {
    return Compact(session_id, messages, sent_len, {});
  }
  // Ends background work (summaries); later calls still compact.
  virtual void Close() {}
};

class NoCompaction final : public Compactor {
 public:
  using Compactor::Compact;
  Compaction Compact(std::string_view, const std::vector<provider::Message>& messages, int64_t,
                     Compaction previous) override {
    provider::AssignMessages(previous.messages, messages);
    return {std::move(previous.messages), "none"};
  }
};

}  // namespace quorel::agent
