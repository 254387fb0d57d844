#pragma once
// UsageAccounting: records what each model call used and which route actually
// answered. QueuedUsageAccounting writes usage rows and route changes to the
// session store through the save queue, off the turn thread.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/clock.h"
#include "internal/provider/model_info.h"
#include "internal/provider/usage.h"

namespace quorel::persist {
class Queue;
}  // namespace quorel::persist
namespace quorel::session {
class SessionStore;
}  // namespace quorel::session

namespace quorel::agent {

class LimitBudgets;

class UsageAccounting {
 public:
  virtual ~UsageAccounting() = default;
  // One model call of the session for the requested model, with its source
  // ("fact" or "summary") and the price of the provider that served it.
  virtual void Record(std::string_view session_id, std::string_view model,
                      const provider::Usage& usage, std::string_view source,
                      const provider::Price& price) = 0;
  // The model and provider that actually answered.
  virtual void RouteActual(std::string_view session_id, std::string_view model,
                           std::string_view provider) = 0;
};

class QueuedUsageAccounting final : public UsageAccounting {
 public:
  // All borrowed; `queue` may be null (then written at once), `limits` may be
  // null (then no limit is charged).
  QueuedUsageAccounting(session::SessionStore& store, persist::Queue* queue, base::Clock& clock,
                        LimitBudgets* limits = nullptr)
      : store_(store), queue_(queue), clock_(clock), limits_(limits) {}
  void Record(std::string_view session_id, std::string_view model, const provider::Usage& usage,
              std::string_view source, const provider::Price& price) override;
  void RouteActual(std::string_view session_id, std::string_view model,
                   std::string_view provider) override;

 private:
  session::SessionStore& store_;
  persist::Queue* queue_;
  base::Clock& clock_;
  LimitBudgets* limits_;
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> routes_;
};

}  // namespace quorel::agent
