/*
 * Derives a title from a message's first line and gives it to a session that has no messages yet.
 */
#include "internal/agent/session_naming.h"

#include "internal/base/text.h"
#include "internal/textutil/title.h"

namespace quorel::agent {

namespace {
constexpr size_t kSessionTitleMaxLen = 48;
constexpr std::string_view kCronSessionPrefix = "cron-";
}  // namespace

std::string AutoSessionTitle(std::string_view text) {
  std::string_view line = base::TrimSpace(text);
  if (line.empty()) return {};
  // The first trim already dropped leading blank lines, so "\n\na \nb" is cut to "a".
  line = base::TrimSpace(line.substr(0, line.find_first_of("\r\n")));
  if (line.empty()) return {};
  return textutil::SanitizeTitle(line, kSessionTitleMaxLen);
}

void AutoSessionNamer::NameFreshSession(session::Session& session, std::string_view message) {
  if (!session.messages.empty()) return;
  // Scheduled runs keep their "cron #<job>" name: it ties the session to its job.
  if (session.id.starts_with(kCronSessionPrefix)) return;
  // Without a callback naming goes ahead; with one, any value but "auto" keeps the name.
  if (prefs_ && prefs_().session_naming != "auto") return;
  if (std::string title = AutoSessionTitle(message); !title.empty()) {
    session.name = std::move(title);
  }
}

}  // namespace quorel::agent
