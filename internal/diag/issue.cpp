/*
 * Turns a user's problem report into a captured finding and a ring entry, and converts the result
 * to and from JSON. ReportIssue builds one message from symptom and steps, sanitises it, captures
 * it, pushes it to the ring and then wakes the sender. The JSON form carries the registry entry
 * and the delivery flag only, so the artifact name and delivery outcome come back from
 * ParseIssueResult with their defaults.
 */
#include "internal/diag/issue.h"

#include <algorithm>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/redact/redact.h"

namespace quorel::diag {

base::Result<std::string> MarshalIssueResult(const IssueResult& r) {
  QUOREL_ASSIGN_OR_RETURN(std::string text, findings::MarshalEntry(r.entry));
  nlohmann::json object;
  try {
    object = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail("{}", e.what());
  }
  object["delivery_enabled"] = r.delivery_enabled;
  base::JsonWriter w;
  w.Value(object);  // nlohmann's object keeps its keys in byte order
  return w.Take();
}

base::Result<IssueResult> ParseIssueResult(std::string_view bytes) {
  QUOREL_ASSIGN_OR_RETURN(findings::RegistryEntry entry, findings::ParseEntry(bytes));
  IssueResult r{.entry = std::move(entry)};
  // The registry's reader keeps unknown keys; the flag is not one of the entry's.
  if (r.entry.unknown) {
    // Left here, the flag would pass for an unknown key of the registry entry. A map emptied by
    // this is dropped, so the entry looks as if it had no unknown keys.
    r.entry.unknown->erase("delivery_enabled");
    if (r.entry.unknown->empty()) r.entry.unknown.reset();
  }
  try {
    const nlohmann::json j = nlohmann::json::parse(bytes);
    // A missing flag is accepted and leaves delivery_enabled false; a value of another type is an
    // error.
    if (auto it = j.find("delivery_enabled"); it != j.end()) {
      if (!it->is_boolean()) return base::Fail("delivery_enabled: не логическое значение");
      r.delivery_enabled = it->get<bool>();
    }
  } catch (const nlohmann::json::exception& e) {
    return base::Fail("{}", e.what());
  }
  return r;
}

base::Result<IssueResult> ReportIssue(CaptureStore& capture, Ring& ring,
                                      const std::function<bool()>& wake, IssueEntry issue,
                                      base::WallTime now) {
  const std::string_view symptom = base::TrimSpace(issue.symptom);
  if (symptom.empty()) return base::Fail("описание проблемы обязательно");
  const std::string_view steps = base::TrimSpace(issue.steps);
  // The message is cut to kMaxTextLen anyway: what lies past the part the
  // redaction reads is never copied.
  constexpr size_t kRead = kMaxTextLen + redact::kTextLookahead + 1;
  std::string message(symptom.substr(0, kRead));
  if (!steps.empty() && message.size() < kRead) {
    message += "\nЧто делал: ";
    // The label may push the message past kRead, and min keeps the unsigned subtraction from
    // wrapping. Were kRead 100, a 95-byte symptom plus the 20-byte label would give 115, so no
    // steps are added.
    message += steps.substr(0, kRead - std::min(kRead, message.size()));
  }
  Entry e = SanitizeEntry({.type = "manual",
                           .message = std::move(message),
                           .timestamp = now,
                           .meta = issue.meta.is_object() ? issue.meta : nlohmann::json(),
                           .source = "manual"});
  QUOREL_ASSIGN_OR_RETURN(CaptureStore::Captured captured, capture.Capture(e));
  // The entry was built without a code, so it takes the captured one before the file name is made;
  // otherwise the name would end in "unknown". The name must also be made before the push, which
  // moves the entry away.
  e.code = captured.entry.code;
  std::string artifact = ArtifactFileName(e);
  ring.Push(std::move(e));
  const bool delivery = wake ? wake() : false;
  return IssueResult{.entry = std::move(captured.entry),
                     .delivery_enabled = delivery,
                     .artifact = std::move(artifact)};
}

}  // namespace quorel::diag
