/*
 * Serves the page's mail form: it turns loosely typed JSON into mail settings, hands them to the
 * mail library to load, save or try out, and sends letters. The operations take the storage and
 * send options from the setup callback during the call, so a changed workspace is picked up
 * without registering again. A request is checked for its shape before the settings are touched.
 * The stored password is used inside these operations, but answers tell the page no more than
 * whether one is set. Where the workspace's own settings are being ignored, the successful answers
 * of reading, saving and sending carry a warning.
 */
#include "desktop/bindings/mail_bindings.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "internal/base/text.h"

namespace quorel::desktop {
namespace {

using base::Result;
using nlohmann::json;

// One or more addresses separated by commas, each without blanks, commas or a
// second "@", its domain holding at least one dot.
const RE2& EmailListRe() {
  // Built once on first use and deliberately never freed, so it stays valid even for code that
  // runs while the program is shutting down.
  static const RE2* re =
      new RE2(R"(^[^@,\s]+@[^@,\s]+(\.[^@,\s]+)+(\s*,\s*[^@,\s]+@[^@,\s]+(\.[^@,\s]+)+)*$)");
  return *re;
}

// A missing key and a value of another type both read as an empty string, so {"to": 5} is later
// reported as an empty recipient and not as a type error.
std::string Text(const json& req, const char* key) {
  auto it = req.find(key);
  return it != req.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string Trimmed(const json& req, const char* key) {
  return std::string(base::TrimSpace(Text(req, key)));
}

// The page's numbers may arrive as floating point, so 465.0 has to be taken as 465; a fraction is
// cut off, 587.9 giving 587. A missing port, a string or any other type gives 0, which stands for
// "not given".
int64_t Port(const json& req) {
  auto it = req.find("port");
  if (it == req.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    const double d = std::trunc(it->get<double>());
    // A number outside the integers' range is as good as none.
    if (std::isfinite(d) && std::fabs(d) < 9.0e18) return static_cast<int64_t>(d);
  }
  return 0;
}

// Strictly a boolean: the string "yes" or the number 1 counts as false.
bool Secure(const json& req) {
  auto it = req.find("secure");
  return it != req.end() && it->is_boolean() && it->get<bool>();
}

// The settings from the page's form; an empty password keeps the stored one.
mail::Config ConfigFromRequest(const json& req, const std::optional<mail::Config>& existing) {
  mail::Config c;
  c.provider = Trimmed(req, "provider");
  c.host = Trimmed(req, "host");
  c.port = Port(req);
  c.secure = Secure(req);
  c.user = Trimmed(req, "user");
  c.pass = Trimmed(req, "pass");
  // With no existing settings passed in, a blank password stays blank. SmtpTest relies on that to
  // decide for itself whether the stored one may be used.
  if (c.pass.empty() && existing) c.pass = existing->pass;
  c.from = Trimmed(req, "from");
  c.from_name = Trimmed(req, "from_name");
  return c;
}

std::vector<std::string> ParseAddrs(std::string_view to) {
  std::vector<std::string> out;
  std::string_view rest = base::TrimSpace(to);
  while (true) {
    const size_t comma = rest.find(',');
    // When no comma is left, comma is npos and substr takes the whole rest, so the last address is
    // added before the loop ends.
    std::string_view piece = base::TrimSpace(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// The page is told why the workspace's own mail settings are not used.
void WithWarning(json& out, const mail::Storage& storage) {
  if (std::optional<std::string> why = mail::IgnoredWorkspaceSettings(storage)) {
    out["warning"] = *why;
  }
}

}  // namespace

void RegisterMailBindings(Bindings& b, MailSetupSource setup) {
  b.Add("SmtpGet", [setup](const base::Context& ctx, const CallArgs&) -> Result<json> {
    const MailSetup s = setup();
    QUOREL_ASSIGN_OR_RETURN(std::optional<mail::Config> cfg, mail::Load(ctx, s.storage));
    // The password itself is left out; pass_set lets the form show that one is stored.
    json out = cfg ? json{{"configured", true},
                          {"provider", cfg->provider},
                          {"host", cfg->host},
                          {"port", cfg->port},
                          {"secure", cfg->secure},
                          {"user", cfg->user},
                          {"from", cfg->from},
                          {"from_name", cfg->from_name},
                          {"pass_set", !cfg->pass.empty()}}
                   : json{{"configured", false}};
    WithWarning(out, s.storage);
    return out;
  });
  b.Add("SmtpUpdate", [setup](const base::Context& ctx, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(json req, a.Object(0));
    const MailSetup s = setup();
    // A failed load is not returned as an error here: it counts as having no stored settings, so
    // the new ones can still be saved over them. A blank password then has nothing to fall back
    // on.
    auto stored = mail::Load(ctx, s.storage);
    mail::Config cfg = ConfigFromRequest(req, stored ? *stored : std::nullopt);
    QUOREL_RETURN_IF_ERROR(mail::Save(ctx, s.storage, cfg));
    json out{{"ok", true}, {"configured", true}};
    WithWarning(out, s.storage);
    return out;
  });
  b.Add("SmtpTest", [setup](const base::Context& ctx, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(json req, a.Object(0));
    const MailSetup s = setup();
    // A blank password field tests with the stored password, so a saved form
    // can be checked again without retyping it; only for the same server and
    // login, so the stored password never goes to a server it was not saved for.
    mail::Config cfg = ConfigFromRequest(req, std::nullopt);
    if (cfg.pass.empty()) {
      auto stored = mail::Load(ctx, s.storage);
      // Both values must match exactly. The form's side has been trimmed already, so blanks around
      // the host or the login do not prevent a match.
      if (stored && *stored && (*stored)->host == cfg.host && (*stored)->user == cfg.user) {
        cfg.pass = (*stored)->pass;
      }
    }
    QUOREL_RETURN_IF_ERROR(mail::Test(ctx, std::move(cfg), Text(req, "to"), s.send));
    return json{{"ok", true}};
  });
  b.Add("SendMail", [setup](const base::Context& ctx, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(json req, a.Object(0));
    const std::string to(base::TrimSpace(Text(req, "to")));
    const std::string subject = Text(req, "subject");
    const std::string body = Text(req, "body");
    // The request is checked in full before the settings are loaded, so a mistake in the letter is
    // reported first even when mail is not set up.
    if (to.empty()) return base::Fail(base::kInvalidArgument, "empty recipient");
    if (!RE2::FullMatch(to, EmailListRe())) {
      return base::Fail(base::kInvalidArgument,
                        "recipient must be an email (or comma-separated emails)");
    }
    if (base::TrimSpace(body).empty()) return base::Fail(base::kInvalidArgument, "empty body");
    const MailSetup s = setup();
    QUOREL_ASSIGN_OR_RETURN(std::optional<mail::Config> cfg, mail::Load(ctx, s.storage));
    if (!cfg) {
      // If workspace settings exist but are being ignored, the reason is appended, since otherwise
      // the user would be told that mail is not set up while seeing a settings file in place.
      const std::optional<std::string> why = mail::IgnoredWorkspaceSettings(s.storage);
      return base::Fail("Почта не настроена — откройте Настройки → Почта (SMTP){}",
                        why ? ". " + *why : std::string());
    }
    QUOREL_RETURN_IF_ERROR(mail::Send(ctx, *cfg, ParseAddrs(to), subject, body, s.send));
    json out{{"ok", true}};
    WithWarning(out, s.storage);
    return out;
  });
}

}  // namespace quorel::desktop
