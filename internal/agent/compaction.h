#pragma once
// Compactor: the outgoing view of a session's history for one request, with
// the label of the compaction made ("none", "headtail", ...). NoCompaction
// sends the history as it is stored.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/message.h"

namespace quorel::agent {

struct Compaction {
  std::vector<provider::Message> messages{};
  std::string label{};  // "none" when nothing was compacted
};

class Compactor {
 public:
  virtual ~Compactor() = default;
  virtual Compaction Compact(std::string_view session_id,
                             const std::vector<provider::Message>& messages, int64_t sent_len) = 0;
  // Ends background work (summaries); later calls still compact.
  virtual void Close() {}
};

class NoCompaction final : public Compactor {
 public:
  Compaction Compact(std::string_view, const std::vector<provider::Message>& messages,
                     int64_t) override {
    return {messages, "none"};
  }
};

}  // namespace quorel::agent
