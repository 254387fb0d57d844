#pragma once
// The permission requests and questions of a chat turn that wait for the
// page: each sends a request event, waits on a one-slot queue for the page's
// answer, and gives up on its time limit or when the turn is cancelled.
// Thread-safe; no lock is held while waiting.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/chat/chat_events.h"
#include "internal/base/chan.h"
#include "internal/permissions/permissions.h"
#include "internal/question/question.h"

namespace quorel::desktop {

inline constexpr base::Duration kPermissionTimeout = std::chrono::seconds(30);

struct PermissionAnswer {
  bool approved = false;
  bool modified = false;
  std::string text;  // the edited arguments as JSON text
};

struct QuestionAnswer {
  std::string text;
  bool declined = false;
};

class RoundTrips {
 public:
  // `session_mode` gives a session's stored work mode ("" when it cannot be
  // read or there is no store); null means no store.
  using SessionMode = std::function<std::string(const std::string& session_id)>;

  RoundTrips(ChatEvents& events, base::Clock& clock = base::SystemClock::Get());

  void SetSessionMode(SessionMode mode) { session_mode_ = std::move(mode); }
  void SetPermissionTimeout(base::Duration d) { permission_timeout_ = d; }

  // The callbacks a turn of `session_id` carries in its context.
  permissions::PermissionCheckArgs PermissionCallback(std::string session_id);
  question::Asker QuestionAsker(std::string session_id);

  // The page's answers; an unknown or closed id emits the "closed" notice and
  // fails.
  base::Result<> ResolvePermission(const std::string& id, bool approved, bool modified,
                                   std::string text);
  base::Result<> ResolveQuestion(const std::string& id, std::string text, bool declined);

  size_t PendingPermissions() const;
  size_t PendingQuestions() const;

 private:
  base::Result<permissions::Decision> AskPermission(const base::Context& ctx,
                                                    const std::string& session_id,
                                                    const permissions::Request& request);
  base::Result<question::Answer> AskQuestion(const base::Context& ctx,
                                             const std::string& session_id,
                                             const question::Request& request);

  ChatEvents& events_;
  base::Clock& clock_;
  SessionMode session_mode_;
  base::Duration permission_timeout_ = kPermissionTimeout;

  mutable std::mutex perm_mu_;
  std::map<std::string, std::shared_ptr<base::Chan<PermissionAnswer>>> perm_chans_;
  mutable std::mutex question_mu_;
  std::map<std::string, std::shared_ptr<base::Chan<QuestionAnswer>>> question_chans_;
};

}  // namespace quorel::desktop
