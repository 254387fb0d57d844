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
#include "internal/provider/usage.h"

namespace quorel::persist {
class Queue;
}  // namespace quorel::persist
namespace quorel::session {
class SessionStore;
}  // namespace quorel::session

namespace quorel::agent {

class UsageAccounting {
 public:
  virtual ~UsageAccounting() = default;
  // One model call of the session for the requested model, with its source
  // ("fact" or "summary").
  virtual void Record(std::string_view session_id, std::string_view model,
                      const provider::Usage& usage, std::string_view source) = 0;
  // The model and provider that actually answered.
  virtual void RouteActual(std::string_view session_id, std::string_view model,
                           std::string_view provider) = 0;
};

class QueuedUsageAccounting final : public UsageAccounting {
 public:
  // All borrowed; `queue` may be null (then written at once).
  QueuedUsageAccounting(session::SessionStore& store, persist::Queue* queue, base::Clock& clock)
      : store_(store), queue_(queue), clock_(clock) {}
  void Record(std::string_view session_id, std::string_view model, const provider::Usage& usage,
              std::string_view source) override;
  void RouteActual(std::string_view session_id, std::string_view model,
                   std::string_view provider) override;

 private:
  session::SessionStore& store_;
  persist::Queue* queue_;
  base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> routes_;
};

}  // namespace quorel::agent
