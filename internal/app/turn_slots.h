#pragma once
// TurnSlots: one slot per session that starting a turn and rewinding the
// session both take, so a turn cannot start while the session's files and
// messages are being restored. Thread-safe; slots exist only while held or
// waited for.

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quorel::app {

class TurnSlots {
 public:
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept : slots_(other.slots_), id_(std::move(other.id_)) {
      other.slots_ = nullptr;
    }
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold() {
      if (slots_ != nullptr) slots_->Release(id_);
    }

   private:
    friend class TurnSlots;
    Hold(TurnSlots* slots, std::string id) : slots_(slots), id_(std::move(id)) {}
    TurnSlots* slots_ = nullptr;
    std::string id_;
  };

  // Waits until the session's slot is free and takes it; the context's error
  // when it ends first.
  base::Result<Hold> Acquire(const base::Context& ctx, std::string_view session_id);

 private:
  void Release(const std::string& id);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, int, std::less<>> held_;  // guarded by mu_; session id → 1 while held
};

}  // namespace quorel::app
