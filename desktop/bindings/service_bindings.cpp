/*
 * Connects the page's named calls to the application service. Register runs once the App and its
 * Bindings exist: it gives the app callbacks for traces, session modes and pricing, then adds one
 * handler per call name. A handler reads its positional arguments from CallArgs, calls
 * app::Service and answers JSON or an error Result. Chat differs: ChatStream answers null once the
 * turn is started, and the reply travels as events built by ToTurnItem. The handlers share the
 * service by reference, so it must outlive the bindings, and Close has to run before the service's
 * agent goes away.
 */
#include "desktop/bindings/service_bindings.h"

#if defined(QUOREL_HAVE_APP)

#include <nlohmann/json.hpp>

#include "desktop/bindings/chat_files.h"
#include "desktop/bindings/contacts_bindings.h"
#include "desktop/bindings/mail_bindings.h"
#include "desktop/bindings/media_bindings.h"
#include "desktop/bindings/registry_bindings.h"
#include "desktop/chat/stored_usage.h"
#include "internal/agent/stream_result.h"
#include "internal/app/attachments.h"
#include "internal/app/export_paths.h"
#include "internal/app/file_ops.h"
#include "internal/app/service.h"
#include "internal/app/trust.h"
#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/checkpoint/checkpoint.h"
#include "internal/contacts/mailing.h"
#include "internal/docedit/docx_save.h"
#include "internal/docedit/sessions.h"
#include "internal/imgdecode/data_url.h"
#include "internal/persist/queue.h"
#include "internal/plugins/discovery.h"
#include "internal/protocol/convert.h"
#include "internal/protocol/wire_event.h"
#include "internal/provider/chat_request.h"
#include "internal/provider/registry.h"
#include "internal/session/random_name.h"
#include "internal/session/session.h"
#include "internal/tools/registry.h"

namespace quorel::desktop {
namespace {

using base::Result;
using nlohmann::json;

// Turns JSON text made by the core's encoders back into a value, so that it nests in an answer as
// an object and not as a quoted string. With exceptions off, malformed text gives nlohmann's
// discarded value, which callers here don't check for.
json Parsed(const std::string& text) { return json::parse(text, nullptr, false); }

// A request object's text member; empty when it is missing or not text.
// The request of an operation whose argument is not an object.
const json kEmptyObject = json::object();

// A number or a null under the key counts as missing, so {"name": 5} gives "" just as {} does.
// Callers that must tell an absent member from an empty one can't use this.
std::string TextMember(const json& request, const char* key) {
  auto it = request.find(key);
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The same without a copy, for a member that may hold a whole file.
const std::string& TextRef(const json& request, const char* key) {
  // The fallback is static because the function returns a reference: a local string would be gone
  // by the time the caller reads it. The other result points into request, so the caller must keep
  // that value alive and unchanged.
  static const std::string kEmpty;
  if (!request.is_object()) return kEmpty;
  auto it = request.find(key);
  return it != request.end() && it->is_string() ? it->get_ref<const std::string&>() : kEmpty;
}

// A call's body of bytes seen as the text it holds, without a copy.
std::string_view AsText(CallArgs::ByteView bytes) {
  // The view is valid only while the call's bytes are. It carries its own length and may hold zero
  // bytes, so it must not be passed on as a C string.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The type and the base64 data of an image from the page: what follows the
// first "base64,", typed by a leading "data:<type>;" (else "image/png").
std::pair<std::string, std::string> ParseDataURL(const std::string& text) {
  // For "data:image/jpeg;base64,AAAA" the marker is found at 16 and the first semicolon at 15, so
  // the type is the 10 characters from 5, "image/jpeg", and the data starts at 16 + 7 = 23.
  constexpr std::string_view kMarker = "base64,";
  const size_t at = text.find(kMarker);
  // Without the marker the whole text is taken for bare base64 and returned unchanged. Nothing is
  // decoded here, so bad data shows up only later.
  if (at == std::string::npos) return {"image/png", text};
  std::string mime = "image/png";
  if (text.starts_with("data:")) {
    // The search starts after the 5 characters of "data:". A semicolon right at 5, as in
    // "data:;base64,AAAA", means an empty type, and the default image/png stays.
    const size_t semi = text.find(';', 5);
    if (semi != std::string::npos && semi > 5) mime = text.substr(5, semi - 5);
  }
  return {mime, text.substr(at + kMarker.size())};
}

// The largest DOCX the page may hand over for preview or editing.
constexpr size_t kMaxDocxImportBytes = size_t{32} << 20;

// A DOCX sent by the page as bare standard base64. The size is judged from
// the text's length first, so an oversized upload is refused before its
// bytes are decoded; a data-URL prefix is not removed (the page strips it).
base::Error DocxTooLarge() {
  // The limit in the message comes from the constant, 33554432 >> 20 = 32, so the text follows
  // when the constant changes. Keep the constant a whole number of mebibytes, or the shift rounds
  // the figure down.
  return base::MakeError(base::kInvalidArgument, "docx слишком большой: лимит {} МБ",
                         kMaxDocxImportBytes >> 20);
}

// Checks run from cheap to costly: blank text, estimated size, decoding, exact size. The trimmed
// copy serves only the blank test; the decoder gets the data as it came.
Result<std::string> DecodeDocxBase64(const std::string& data) {
  if (base::TrimSpace(data).empty()) {
    return base::Fail(base::kInvalidArgument, "data обязателен (base64 .docx)");
  }
  // The estimate counts 3 bytes for each 4 characters. A file of exactly 33554432 bytes becomes
  // 44739244 characters with one "=", estimated at 33554433, one over the limit. The allowance of
  // 2 lets it through to the exact check; without it the largest permitted file would be refused.
  const auto too_large = [] { return DocxTooLarge(); };
  // Padding can make this estimate two bytes too large.
  if (data.size() / 4 * 3 + (data.size() % 4) * 3 / 4 > kMaxDocxImportBytes + 2) return too_large();
  Result<std::string> bytes = base::DecodeBase64(data);
  if (!bytes) return base::Fail(base::kInvalidArgument, "invalid base64 data");
  // The allowance above also admits files one or two bytes too large: 33554433 bytes encode
  // without padding and pass the estimate. Only this comparison of the decoded size keeps the
  // limit exact.
  if (bytes->size() > kMaxDocxImportBytes) return too_large();
  return std::move(*bytes);
}

// {"html": html}, the page's text moved in (a braced list would copy it).
json HtmlAnswer(std::string html) {
  // Starts as an object and then assigns the member, since elements of an initializer list are
  // const and can't be moved from.
  json out = json::object();
  out["html"] = std::move(html);
  return out;
}

// One stream result of the agent as the bridge's item.
TurnItem ToTurnItem(const agent::StreamResult& r) {
  // One agent result may give several wire events, which keep their order in item.events. The
  // plain fields next to them repeat the fork, texts and token counts, so the turn's consumer
  // needn't dig them out of the JSON.
  TurnItem item;
  for (const protocol::WireEvent& e : protocol::FromStreamResult(r)) {
    item.events.push_back(Parsed(protocol::ToJson(e)));
  }
  if (r.fork) item.fork_session_id = r.fork->session_id;
  item.thinking_text = r.thinking_text;
  item.delta_text = r.delta;
  // Token counts are copied only from a result that carries usage. For the others TurnItem's own
  // initial values remain.
  if (r.usage) {
    item.input_tokens = r.usage->TotalInput();
    item.output_tokens = r.usage->output_tokens;
    item.cache_hit_tokens = r.usage->CacheHitTokens();
  }
  return item;
}

// Binds one app::Service to one App. The registered handlers capture the service and the app by
// reference but never this object, so they don't depend on its lifetime, only on that of the two
// referents. The object itself keeps the App pointer for Close, which detaches the trace writer
// Register attached.
class AppServiceBindings final : public ServiceBindings {
 public:
  explicit AppServiceBindings(app::Service& svc) : svc_(svc) {}

  // The agent's trace writer goes away with the service: the chat's events
  // stop writing to it first.
  void Close() override {
    // The pointer is still null when Register never ran, and then there is nothing to detach. A
    // second call only sets the null writer again.
    if (app_ != nullptr) app_->Events().SetTraceWriter(nullptr);
  }

  void Register(App& app, Bindings& b) override {
    // A local reference lets the lambdas capture the service itself. Naming svc_ inside them would
    // capture this instead and tie each handler to the binding object.
    app::Service& svc = svc_;
    // Kept for Close, which gets no App of its own.
    app_ = &app;
    // Every chat event is summarised into the session's trace.
    if (svc.Agent() != nullptr) app.Events().SetTraceWriter(svc.Agent()->Trace());
    // This callback has no call context, so it looks the session up with the background one. A
    // failed lookup gives an empty mode and not an error, because the callback can return only a
    // string.
    app.Trips().SetSessionMode([&svc](const std::string& sid) {
      auto s = svc.GetSession(base::Context::Background(), sid);
      return s ? s->mode : std::string();
    });
    // The price and limit callbacks ask the service for its agent each time they run, so nothing
    // is cached here from the moment of registration. Stored usage is different: its source is
    // chosen now, and without a session store it stays a default StoredUsage.
    app.Turns().SetPricing(
        {.price = [&svc](const std::string& model) -> std::optional<std::pair<double, double>> {
           app::AgentPort* agent = svc.Agent();
           if (agent == nullptr) return std::nullopt;
           // The provider registry, when the agent has one, decides through its active provider;
           // only an agent without a registry is asked for its own. A registry with no active
           // provider therefore gives no price and doesn't fall back to the agent's provider.
           std::shared_ptr<provider::Provider> p =
               agent->Providers() ? agent->Providers()->Active() : agent->OwnProvider();
           if (!p) return std::nullopt;
           provider::Price price = p->PriceFor(model);
           return std::pair{price.input, price.output};
         },
         .limits = [&svc]() -> std::pair<int64_t, double> {
           app::AgentPort* agent = svc.Agent();
           // Both limits are zero when no agent is built, the same pair an agent with zero limits
           // would give.
           if (agent == nullptr) return {0, 0};
           app::AgentLimitValues v = agent->LimitValues();
           return {static_cast<int64_t>(v.session_token_limit), v.session_cost_limit};
         },
         .stored = svc.Sessions() != nullptr ? StoredUsageOf(*svc.Sessions()) : StoredUsage()});

    // Mail: the user's SMTP settings (the workspace's own only when its
    // configuration is trusted) and the letters sent with them.
    RegisterMailBindings(b, [] {
      // Storage and workspace trust are read inside the callback, so each run sees the trust
      // decision of that moment and not that of startup.
      mail::Storage storage = mail::DefaultStorage();
      storage.workspace_trusted = app::WorkspaceConfigTrusted();
      return MailSetup{.storage = std::move(storage), .send = {}};
    });

    b.Add("ListSessions", [&svc](const base::Context& ctx, const CallArgs& a) -> Result<json> {
      // The argument is optional: anything but an object lists the sessions that aren't archived.
      // The flag may be true or the text "1"; the number 1 and the text "true" both count as
      // false.
      const json& q = a.At(0);
      bool archived = false;
      if (q.is_object()) {
        auto it = q.find("archived");
        archived = it != q.end() &&
                   ((it->is_boolean() && it->get<bool>()) || (it->is_string() && *it == "1"));
      }
      QUOREL_ASSIGN_OR_RETURN(auto list, svc.ListSessions(ctx, archived));
      // An explicit array makes an empty list answer [], where a default json value would answer
      // null.
      json out = json::array();
      for (const auto& s : list) out.push_back(Parsed(session::ToJson(s)));
      return out;
    });
    b.Add("CreateSession", [&svc](const base::Context& ctx, const CallArgs& a) -> Result<json> {
      const json& req = a.At(0);
      // A missing request or mode is passed on as an empty string, leaving the choice of mode to
      // the service.
      const std::string mode = req.is_object() ? TextMember(req, "mode") : std::string();
      QUOREL_ASSIGN_OR_RETURN(auto s, svc.CreateSession(ctx, mode));
      return Parsed(session::ToJson(s));
    });
    b.Add("GetSession", [&svc](const base::Context& ctx, const CallArgs& a) -> Result<json> {
      QUOREL_ASSIGN_OR_RETURN(std::string id, a.String(0));
      // Pending saves first, so the page sees what the turn just wrote.
      if (svc.Agent() != nullptr && svc.Agent()->Persist() != nullptr) {
        (void)svc.Agent()->Persist()->Barrier(ctx);
      }
      // The outcome of the barrier above is dropped on purpose of reading anyway: if the wait
      // fails, the page still gets the session as it is stored now.
      QUOREL_ASSIGN_OR_RETURN(auto s, svc.GetSession(ctx, id));
      return Parsed(session::ToJson(s));
    });
    b.Add("PatchSession", [&svc](const base::Context& ctx, const CallArgs& a) -> Result<json> {
      QUOREL_ASSIGN_OR_RETURN(std::string id, a.String(0));
      // Requires an object, so a wrong argument fails here before the service is asked to change
      // anything. Which keys count is left to PatchSession.
      QUOREL_ASSIGN_OR_RETURN(json changes, a.Object(1));
      QUOREL_ASSIGN_OR_RETURN(auto s, svc.PatchSession(ctx, id, changes));
      return Parsed(session::ToJson(s));
    });
    b.Add("DeleteSession", [&svc](const base::Context& ctx, const CallArgs& a) -> Result<json> {
      QUOREL_ASSIGN_OR_RETURN(std::string id, a.String(0));
      QUOREL_RETURN_IF_ERROR(svc.DeleteSession(ctx, id));
      // The undo fields are asked for only after the deletion succeeded, and the status is added
      // to them. A failed deletion leaves through the macro above with neither.
      json out = svc.UndoFields();
      out["status"] = "deleted";
      return out;
    });
    // Builds the handler for service methods that take a session id and give back nothing but
    // success or failure. The returned lambda copies fn and refers to the service, so it stays
    // usable after this local helper is gone.
    auto by_id =
        [&svc](base::Result<> (app::Service::*fn)(const base::Context&, std::string_view)) {
          return [&svc, fn](const base::Context& ctx, const CallArgs& a) -> Result<json> {
            QUOREL_ASSIGN_OR_RETURN(std::string id, a.String(0));
            // The parentheses around svc.*fn are required, since a call binds tighter than the .*
            // operator.
            QUOREL_RETURN_IF_ERROR((svc.*fn)(ctx, id));
            return json(nullptr);
          };
        };
    b.Add("UndeleteSession", by_id(&app::Service::UndeleteSession));
    b.Add("ArchiveSession", by_id(&app::Service::ArchiveSession));
    b.Add("UnarchiveSession", by_id(&app::Service::UnarchiveSession));
    b.Add("UndeleteAllSessions", [&svc](const base::Context& ctx, const CallArgs&) -> Result<json> {
      QUOREL_ASSIGN_OR_RETURN(int64_t n, svc.UndeleteAllSessions(ctx));
      return json(n);
    });
    b.Add("DeleteAllSessions", [&svc](const base::Context& ctx, const CallArgs&) -> Result<json> {
      QUOREL_RETURN_IF_ERROR(svc.DeleteAllSessions(ctx));
      return json(nullptr);
    });
    b.Add("RandomSessionName", [](const base::Context&, const CallArgs&) -> Result<json> {
      return json{{"name", session::RandomSessionName()}};
    });
    b.Add("UndoWindowSeconds", [&svc](const base::Context&, const CallArgs&) -> Result<json> {
      // The cast drops fractions: a window of 1500 ms would be answered as 1.
      return json(std::chrono::duration_cast<std::chrono::seconds>(svc.UndoWindow()).count());
    });

    // Rolling back: the checkpoints of a session, restoring one, forking.
    b.Add("SessionCheckpoints",
          [&svc](const base::Context& ctx, const CallArgs& a) -> Result<json> {
            QUOREL_ASSIGN_OR_RETURN(std::string id, a.String(0));
            QUOREL_ASSIGN_OR_RETURN(auto points, svc.SessionCheckpoints(ctx, id));
            json out = json::array();
            // EncodeCheckpoint gives text, so each checkpoint is parsed before it joins the array;
            // pushed as it is, it would reach the page as a string.
            for (const auto& p : points) out.push_back(Parsed(checkpoint::EncodeCheckpoint(p)));
            return out;
          });
    b.Add("RestoreSession", [&svc](const base::Context& ctx, const CallArgs& a) -> Result<json> {
      QUOREL_ASSIGN_OR_RETURN(std::string id, a.String(0));
      QUOREL_ASSIGN_OR_RETURN(json req, a.Object(1));
      // A request without a textual turn_id isn't refused here; the service receives an empty id
      // and decides.
      QUOREL_ASSIGN_OR_RETURN(auto r, svc.RestoreSession(ctx, id, TextMember(req, "turn_id")));
      return json{{"session", Parsed(session::ToJson(r.session))},
                  {"restored_message", r.restored_message},
                  {"turn_id", r.turn_id}};
    });
    b.Add("ForkSession", [&svc](const base::Context& ctx, const CallArgs& a) -> Result<json> {
      QUOREL_ASSIGN_OR_RETURN(std::string id, a.String(0));
      QUOREL_ASSIGN_OR_RETURN(json req, a.Object(1));
      // -1 goes to the service when the request names no message. Only integers are taken: 3 is
      // used as it is, while 3.0 parses as a floating-point number and leaves -1.
      int64_t index = -1;
      if (auto it = req.find("message_index"); it != req.end() && it->is_number_integer()) {
        index = it->get<int64_t>();
      }
      QUOREL_ASSIGN_OR_RETURN(auto r, svc.ForkSession(ctx, id, index, TextMember(req, "name")));
      return json{{"session", Parsed(session::ToJson(r.session))},
                  {"parent_messages", r.parent_messages}};
    });

    // A chat turn: the events stream back as "chat" window events.
    b.Add("ChatStream", [&svc, &app](const base::Context& ctx, const CallArgs& a) -> Result<json> {
      // The order of the arguments is a contract with the page: session, message, display mode,
      // intent, model, file records, then the bytes. The first five must be read as text, so an
      // error in any of them ends the call before a turn starts.
      QUOREL_ASSIGN_OR_RETURN(std::string sid, a.String(0));
      QUOREL_ASSIGN_OR_RETURN(std::string message, a.String(1));
      QUOREL_ASSIGN_OR_RETURN(std::string display_mode, a.String(2));
      QUOREL_ASSIGN_OR_RETURN(std::string intent, a.String(3));
      QUOREL_ASSIGN_OR_RETURN(std::string model, a.String(4));
      if (svc.Agent() == nullptr) return base::Error(kAgentNotBuilt);
      // Agent and key are checked before the files are decoded and the turn begins, so these two
      // problems come back as the call's own error and not as a chat event. The message starts
      // with the code no_api_key, followed by the readable text.
      if (!svc.APIKeyConfigured(ctx)) {
        return base::Fail("{}: {}", "no_api_key", "не задан API-ключ или локальная модель");
      }
      // The files come as the call's body (the page sends them so), or as
      // base64 in their records.
      QUOREL_ASSIGN_OR_RETURN(std::vector<app::FileInfo> files,
                              DecodeChatFiles(a.At(5), a.Bytes(6)));
      // The session's own model is passed to the turn next to the one requested for this message.
      // A failed lookup isn't fatal here and leaves the name empty.
      std::string session_model;
      if (auto s = svc.GetSession(ctx, sid)) session_model = s->model;
      // Start gets a function that opens the stream, which in turn gives a function that pulls one
      // item at a time. The texts and files are held by value because the handler's locals end
      // with this call, and the inner function uses the turn's context, not the call's.
      QUOREL_RETURN_IF_ERROR(app.Turns().Start(
          sid, session_model,
          [&svc, sid, message, display_mode, intent, model,
           files = std::move(files)](const base::Context& turn_ctx) -> Result<NextItem> {
            QUOREL_ASSIGN_OR_RETURN(
                std::shared_ptr<agent::ResultChan> chan,
                svc.ChatStreamWithFiles(turn_ctx, sid, message, model, files,
                                        svc.BuildStreamOptions(sid, display_mode, intent)));
            // The shared pointer keeps the channel alive as long as items may be pulled. Each call
            // receives one agent result and converts it; an error from Recv is handed on in place
            // of an item.
            return NextItem([chan](const base::Context& c) -> Result<TurnItem> {
              QUOREL_ASSIGN_OR_RETURN(agent::StreamResult r, chan->Recv(c));
              return ToTurnItem(r);
            });
          }));
      // Null says only that the turn was started. What happens in it is told by the events.
      return json(nullptr);
    });

    // Turn controls.
    b.Add("KillSession", [&svc, &app](const base::Context&, const CallArgs& a) -> Result<json> {
      QUOREL_ASSIGN_OR_RETURN(std::string id, a.String(0));
      // The app's turn is cancelled before the service is told to kill the session. The page gets
      // the service's answer; Cancel contributes nothing to it.
      app.Turns().Cancel(id);
      return json(svc.KillSession(id));
    });
    b.Add("Steer", [&svc, &app](const base::Context&, const CallArgs& a) -> Result<json> {
      QUOREL_ASSIGN_OR_RETURN(std::string sid, a.String(0));
      QUOREL_ASSIGN_OR_RETURN(std::string text, a.String(1));
      // The outcome is told by an event and the call itself answers null. Both events carry the
      // text, as {"texts": [text]}, so a listener can match it; only steer_leftover adds the
      // reason no_turn.
      const bool accepted = svc.Steer(sid, text);
      WireEvent e = MakeEvent(accepted ? "steer_ack" : "steer_leftover", sid);
      e["steer"] = {{"texts", json::array({text})}};
      if (!accepted) e["steer"]["reason"] = "no_turn";
      app.Events().Emit(e);
      return json(nullptr);
    });
    b.Add("SkipStep", [&svc, &app](const base::Context&, const CallArgs& a) -> Result<json> {
      QUOREL_ASSIGN_OR_RETURN(std::string sid, a.String(0));
      QUOREL_ASSIGN_OR_RETURN(std::string step, a.String(1));
      QUOREL_ASSIGN_OR_RETURN(std::string reason, a.String(2));
      // Three cases come out of the service's word: "marked" gives skip_ack without a reason,
      // "cancelled" gives skip_ack with the reason cancelled, and any other word gives skip_missed
      // with no_turn. A new outcome in the service would land in the last case until it is added
      // to these tests.
      const std::string outcome = svc.SkipStep(sid, step, reason);
      WireEvent e = MakeEvent(
          outcome == "marked" || outcome == "cancelled" ? "skip_ack" : "skip_missed", sid);
      e["step"] = {{"id", step}};
      if (outcome == "cancelled") e["step"]["reason"] = "cancelled";
      if (outcome != "marked" && outcome != "cancelled") e["step"]["reason"] = "no_turn";
      app.Events().Emit(e);
      return json(nullptr);
    });

    // Settings and providers.
    b.Add("Config", [&svc](const base::Context& ctx, const CallArgs&) -> Result<json> {
      return svc.Config(ctx);
    });
    b.Add("UpdateConfig", [&svc](const base::Context& ctx, const CallArgs& a) -> Result<json> {
      QUOREL_ASSIGN_OR_RETURN(json req, a.Object(0));
      // Members that aren't text are skipped without an error: {"a": "x", "b": 5} updates only a.
      // A number or switch must therefore be sent as a string to have an effect.
      std::map<std::string, std::string> update;
      for (const auto& [k, v] : req.items()) {
        if (v.is_string()) update[k] = v.get<std::string>();
      }
      QUOREL_RETURN_IF_ERROR(svc.UpdateConfig(ctx, update));
      return json(nullptr);
    });
    b.Add("Providers", [&svc](const base::Context&, const CallArgs&) -> Result<json> {
      if (svc.Agent() == nullptr) return base::Error(kAgentNotBuilt);
      return svc.Providers();
    });
    b.Add("Models", [&svc](const base::Context&, const CallArgs&) -> Result<json> {
      if (svc.Agent() == nullptr) return base::Error(kAgentNotBuilt);
      // Runs under the background context, so cancelling the page's call doesn't cancel the model
      // lookup.
      return svc.Models(base::Context::Background());
    });
    b.Add("SubscriptionModels",
          [&svc](const base::Context& ctx, const CallArgs& a) -> Result<json> {
            QUOREL_ASSIGN_OR_RETURN(std::string wire, a.String(0));
            return svc.OpenCodeGoModels(ctx, wire);
          });
    b.Add("Preferences", [&svc](const base::Context&, const CallArgs&) -> Result<json> {
      return svc.Preferences();
    });
    b.Add("SavePreferences", [&svc](const base::Context&, const CallArgs& a) -> Result<json> {
      // null is stored as it comes; Preferences then answers the defaults.
      const json& prefs = a.At(0);
      // a.Object serves only as a check that the value is an object, and its copy is thrown away.
      // The service is given the argument itself, including null, which skips the check.
      if (!prefs.is_null()) {
        QUOREL_ASSIGN_OR_RETURN(json checked, a.Object(0));
        (void)checked;
      }
      QUOREL_RETURN_IF_ERROR(svc.SavePreferences(prefs));
      return json(nullptr);
    });
    b.Add("Budget",
          [&svc](const base::Context&, const CallArgs&) -> Result<json> { return svc.Budget(); });
    b.Add("Stats", [&svc](const base::Context& ctx, const CallArgs&) -> Result<json> {
      // The table is shared and const, so the answer is a copy of it; the shared pointer keeps the
      // table alive while it is copied.
      QUOREL_ASSIGN_OR_RETURN(std::shared_ptr<const json> table, svc.Stats(ctx));
      return *table;
    });
    // A chat command: its answer, or null when the text names no command.
    b.Add("SlashCommand", [&svc](const base::Context&, const CallArgs& a) -> Result<json> {
      QUOREL_ASSIGN_OR_RETURN(std::string sid, a.String(0));
      QUOREL_ASSIGN_OR_RETURN(std::string text, a.String(1));
      QUOREL_ASSIGN_OR_RETURN(std::optional<commands::Result> r, svc.Slash(sid, text));
      if (!r) return json(nullptr);
      return json{{"text", r->text}, {"reload", r->reload}};
    });
    // The tools the model may call, sorted by name.
    b.Add("Tools", [&svc](const base::Context&, const CallArgs&) -> Result<json> {
      // The agent may exist without a tool registry, so both are tested, and either gap gives the
      // same error.
      app::AgentPort* agent = svc.Agent();
      if (agent == nullptr || agent->Tools() == nullptr) return base::Error(kAgentNotBuilt);
      json out = json::array();
      for (const provider::ToolDef& def : agent->Tools()->Defs()) {
        out.push_back(Parsed(provider::ToJson(def)));
      }
      return out;
    });
    // How the finding registry's two files were read.
    b.Add("StorageState", [&svc](const base::Context&, const CallArgs&) -> Result<json> {
      // Going through text rebuilds the state as the plain json type a handler returns. This parse
      // is the throwing kind, unlike Parsed, but its input is what dump has just written.
      QUOREL_ASSIGN_OR_RETURN(findings::StorageState state, svc.RegistryStorage());
      return json::parse(findings::StorageStateToJSON(state).dump());
    });
    RegisterEngines(b);
    RegisterDiagnostics(b);
    RegisterRegistryBindings(b, svc);
    // The contacts of the mailing folder above the workspace root, with or
    // without the registry plugin.
    RegisterContactsBindings(b, [] { return contacts::FindDir(); });
    // The plugins of the agent's workspace (its own only when trusted) and of
    // the program's folders.
    RegisterPluginsList(b, [&svc]() -> std::vector<plugins::Manifest> {
      // The agent and the trust setting are looked up each time the list is asked for. Without an
      // agent there is no workspace to search, and the answer is an empty list, not an error.
      app::AgentPort* agent = svc.Agent();
      if (agent == nullptr) return {};
      return plugins::Discover(agent->Workspace(),
                               {.workspace_trusted = app::WorkspaceConfigTrusted()});
    });
    RegisterDocuments(b);
    RegisterMediaBindings(b, svc);
  }

 private:
  // Errors the page reports, problem reports, feedback and the delivery
  // settings page.
  void RegisterDiagnostics(Bindings& b) {
    app::Service& svc = svc_;
    b.Add("DiagPush", [&svc](const base::Context&, const CallArgs& a) -> Result<json> {
      const json& req = a.At(0);
      // Both choices are const objects that already exist, so the reference binds without a copy.
      // A missing or wrong argument then reads as a request with no members, and the entry is
      // still pushed with empty texts.
      const json& in = req.is_object() ? req : kEmptyObject;
      app::DiagEntry e{.type = TextMember(in, "type"),
                       .code = TextMember(in, "code"),
                       .message = TextMember(in, "message"),
                       .source = TextMember(in, "source")};
      if (auto m = in.find("meta"); m != in.end() && m->is_object()) e.meta = *m;
      // A missing or unreadable time isn't an error; the entry keeps the timestamp DiagEntry
      // starts with.
      if (base::Result<base::WallTime> ts = base::ParseRfc3339(TextMember(in, "ts")); ts) {
        e.timestamp = *ts;
      }
      svc.DiagPush(std::move(e));
      return json{{"status", "ok"}};
    });
    b.Add("ReportIssue", [&svc](const base::Context&, const CallArgs& a) -> Result<json> {
      const json& req = a.At(0);
      const json& in = req.is_object() ? req : kEmptyObject;
      diag::IssueEntry issue{.symptom = TextMember(in, "symptom"),
                             .steps = TextMember(in, "steps")};
      // Extra data is taken only as an object; a list or text under "meta" is left out while the
      // rest of the report goes on.
      if (auto m = in.find("meta"); m != in.end() && m->is_object()) issue.meta = *m;
      QUOREL_ASSIGN_OR_RETURN(diag::IssueResult r, svc.ReportIssue(std::move(issue)));
      // "sent" only once the collector took it; "later" kept here for a
      // later pass, "never" kept here and never sendable, "off" no delivery.
      static constexpr const char* kDelivery[] = {"off", "sent", "later", "never"};
      // The enum's number picks the delivery word: 0 is off, 1 sent, 2 later, 3 never. The table
      // must follow the enum's order and grow with it, because the index isn't checked.
      return json{{"code", r.entry.code},
                  {"source", r.entry.source},
                  {"status", r.entry.status},
                  {"created_at", r.entry.created_at.Format()},
                  {"symptom", r.entry.symptom},
                  {"delivery_enabled", r.delivery_enabled},
                  {"delivery", kDelivery[static_cast<int>(r.delivery)]},
                  {"delivery_error", r.delivery_reason},
                  {"delivery_detail", r.delivery_detail}};
    });
    b.Add("Feedback", [&svc](const base::Context&, const CallArgs& a) -> Result<json> {
      const json& req = a.At(0);
      // Holds a value and not a reference, since one of the two choices is a temporary. The
      // request is small, so the copy costs little.
      const json in = req.is_object() ? req : json::object();
      QUOREL_RETURN_IF_ERROR(svc.Feedback(TextMember(in, "message"), TextMember(in, "sentiment")));
      return json{{"status", "ok"}};
    });
    b.Add("DiagConfigStatus", [&svc](const base::Context&, const CallArgs&) -> Result<json> {
      return svc.DiagConfigStatus();
    });
    b.Add("DiagConfigExport", [&svc](const base::Context&, const CallArgs&) -> Result<json> {
      return svc.DiagConfigExport();
    });
    b.Add("DiagConfigImport", [&svc](const base::Context&, const CallArgs& a) -> Result<json> {
      const json& req = a.At(0);
      // An absent code reaches the service as an empty string, so refusing it is the service's
      // part.
      return svc.DiagConfigImport(req.is_object() ? TextMember(req, "code") : std::string());
    });
    b.Add("DiagProbe", [&svc](const base::Context&, const CallArgs&) -> Result<json> {
      return svc.DiagProbe();
    });
  }

  // Engines, recognition, titles, translation and revealing exports.
  void RegisterEngines(Bindings& b) {
    app::Service& svc = svc_;
    b.Add("EnginesList", [&svc](const base::Context&, const CallArgs&) -> Result<json> {
      if (svc.Engines() == nullptr) return base::Error(kAgentNotBuilt);
      return json(svc.Engines()->Functions());
    });
    b.Add("EngineSetMode", [&svc](const base::Context&, const CallArgs& a) -> Result<json> {
      if (svc.Engines() == nullptr) return base::Error(kAgentNotBuilt);
      QUOREL_ASSIGN_OR_RETURN(json modes, a.Object(0));
      // Modes are applied one at a time, in key order, with no rollback. With {"a": "x", "b": 5},
      // a is already set when b is refused, so after an error the page should list the engines
      // again to see what holds.
      for (const auto& [function_id, mode] : modes.items()) {
        if (!mode.is_string()) {
          return base::Fail(base::kInvalidArgument, "EngineSetMode: mode of {} must be a text",
                            base::Quote(function_id));
        }
        QUOREL_RETURN_IF_ERROR(svc.Engines()->SetMode(function_id, mode.get<std::string>()));
      }
      return json(nullptr);
    });
    b.Add("Vision", [&svc](const base::Context& ctx, const CallArgs& a) -> Result<json> {
      QUOREL_ASSIGN_OR_RETURN(json req, a.Object(0));
      // The picture as the call's body, typed by "type" (else image/png), or
      // as a data URL or base64 in "image".
      auto [mime, data] = ParseDataURL(TextMember(req, "image"));
      // Bytes in the body win over "image": both the type and the data parsed from it are
      // replaced.
      if (const std::optional<CallArgs::ByteView> bytes = a.Bytes(1)) {
        const std::string type = TextMember(req, "type");
        mime = type.empty() ? "image/png" : type;
        // The service takes base64 in either case, so raw bytes are encoded here and the call
        // below needs no second form.
        data = base::EncodeBase64(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      }
      QUOREL_ASSIGN_OR_RETURN(app::VisionResponse r,
                              svc.Vision(ctx, data, TextMember(req, "prompt"), mime));
      return json(r);
    });
    b.Add("ProbeVision", [&svc](const base::Context& ctx, const CallArgs&) -> Result<json> {
      return json(svc.ProbeVision(ctx));
    });
    b.Add("Translate", [&svc](const base::Context& ctx, const CallArgs& a) -> Result<json> {
      QUOREL_ASSIGN_OR_RETURN(json req, a.Object(0));
      QUOREL_ASSIGN_OR_RETURN(
          app::TranslateResponse r,
          svc.Translate(ctx, TextMember(req, "text"), TextMember(req, "target_lang")));
      return json(r);
    });
    b.Add("SuggestTitle", [&svc](const base::Context& ctx, const CallArgs& a) -> Result<json> {
      QUOREL_ASSIGN_OR_RETURN(json req, a.Object(0));
      QUOREL_ASSIGN_OR_RETURN(app::TitleResult r, svc.SuggestTitle(ctx, TextMember(req, "text")));
      return json(r);
    });
    b.Add("RevealInExplorer", [](const base::Context&, const CallArgs& a) -> Result<json> {
      QUOREL_ASSIGN_OR_RETURN(json req, a.Object(0));
      QUOREL_RETURN_IF_ERROR(app::RevealInFileManager(TextMember(req, "file")));
      return json(nullptr);
    });
  }

  // Document export and preview, images brought in, files taken out, and
  // table merging. The file operations answer a record with "ok" rather
  // than fail, so the page can show the message.
  void RegisterDocuments(Bindings& b) {
    app::Service& svc = svc_;
    b.Add("Export", [&svc](const base::Context& ctx, const CallArgs& a) -> Result<json> {
      QUOREL_ASSIGN_OR_RETURN(json req, a.Object(0));
      app::ExportRequest r;
      // The conversion reports a member of the wrong type by throwing. It is caught here and
      // returned as an invalid argument, so the page gets a message through the usual Result; the
      // export itself runs outside the try.
      try {
        r = req.get<app::ExportRequest>();
      } catch (const json::exception& e) {
        return base::Fail(base::kInvalidArgument, "Export: {}", e.what());
      }
      QUOREL_ASSIGN_OR_RETURN(app::ExportResult out, svc.Export(ctx, r));
      return json(out);
    });
    b.Add("CorrectText", [&svc](const base::Context& ctx, const CallArgs& a) -> Result<json> {
      QUOREL_ASSIGN_OR_RETURN(json req, a.Object(0));
      QUOREL_ASSIGN_OR_RETURN(std::string text, svc.CorrectText(ctx, TextMember(req, "text")));
      return json{{"text", text}};
    });
    b.Add("DocxToHTML", [&svc](const base::Context& ctx, const CallArgs& a) -> Result<json> {
      // The file itself as the call's body (the page sends it so), or its
      // base64 in "data".
      if (const std::optional<CallArgs::ByteView> bytes = a.Bytes(1)) {
        // A raw body has its exact size at hand, so it is compared with the limit directly,
        // without the estimate base64 needs. The same limit applies to both ways of sending.
        if (bytes->size() > kMaxDocxImportBytes) return DocxTooLarge();
        const std::string_view docx(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        QUOREL_ASSIGN_OR_RETURN(std::string html, svc.DocxToHTML(ctx, docx));
        return HtmlAnswer(std::move(html));
      }
      // Reached only when there is no body, so a call with bytes needs no request object. The
      // pointer avoids copying a request that may hold a whole file in base64, and it refers to
      // the call's arguments, so it must not be kept beyond the handler.
      QUOREL_ASSIGN_OR_RETURN(const json* req, a.ObjectRef(0));
      QUOREL_ASSIGN_OR_RETURN(std::string docx, DecodeDocxBase64(TextRef(*req, "data")));
      QUOREL_ASSIGN_OR_RETURN(std::string html, svc.DocxToHTML(ctx, docx));
      return HtmlAnswer(std::move(html));
    });
    b.Add("DocxOpen", [&svc](const base::Context&, const CallArgs& a) -> Result<json> {
      // The request is read before the body is looked at, unlike in DocxToHTML, because the
      // document's name comes from it in both cases.
      QUOREL_ASSIGN_OR_RETURN(const json* request, a.ObjectRef(0));
      const json& req = *request;
      // The file itself as the call's body (the editor sends it so), or its
      // base64 in "data".
      if (const std::optional<CallArgs::ByteView> bytes = a.Bytes(1)) {
        if (bytes->size() > kMaxDocxImportBytes) return DocxTooLarge();
        const std::string_view docx(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        QUOREL_ASSIGN_OR_RETURN(docedit::DocxOpenResult r,
                                svc.DocxOpen(docx, TextMember(req, "name")));
        return Parsed(r.Json());
      }
      QUOREL_ASSIGN_OR_RETURN(std::string docx, DecodeDocxBase64(TextRef(req, "data")));
      QUOREL_ASSIGN_OR_RETURN(docedit::DocxOpenResult r,
                              svc.DocxOpen(docx, TextMember(req, "name")));
      return Parsed(r.Json());
    });
    b.Add("DocxSave", [&svc](const base::Context&, const CallArgs& a) -> Result<json> {
      QUOREL_ASSIGN_OR_RETURN(json req, a.Object(0));
      const std::string id = TextMember(req, "sessionId");
      // A blank id is refused before the service is called. The id is trimmed again when passed
      // on, so " abc " and "abc" name the same session.
      if (base::TrimSpace(id).empty())
        return base::Fail(base::kInvalidArgument, "sessionId обязателен");
      QUOREL_ASSIGN_OR_RETURN(
          docedit::DocxSaveResult r,
          svc.DocxSave(base::TrimSpace(id), TextMember(req, "html"), TextMember(req, "title")));
      return Parsed(r.Json());
    });
    b.Add("DocxDiscard", [&svc](const base::Context&, const CallArgs& a) -> Result<json> {
      QUOREL_ASSIGN_OR_RETURN(json req, a.Object(0));
      const std::string id = TextMember(req, "sessionId");
      if (base::TrimSpace(id).empty())
        return base::Fail(base::kInvalidArgument, "sessionId обязателен");
      // Nothing is read back from the discard, so the page is told ok for any id that isn't blank.
      svc.DocxDiscard(base::TrimSpace(id));
      return json{{"ok", true}};
    });
    // Each under the page's route name and the core's own name. The file
    // itself is the call's body (the viewer sends it so), or its base64 in
    // "dataBase64".
    for (const char* name : {"ImgDecode", "DecodeToDataURL"}) {
      b.Add(name, [](const base::Context&, const CallArgs& a) -> Result<json> {
        QUOREL_ASSIGN_OR_RETURN(const json* req, a.ObjectRef(0));
        // The body is preferred over "dataBase64" and goes to the decoder for raw bytes as a view.
        // Both paths use references into the arguments, so a large picture isn't copied on its way
        // there.
        if (const std::optional<CallArgs::ByteView> bytes = a.Bytes(1)) {
          return imgdecode::DecodeBytesToDataURL(TextRef(*req, "filename"), AsText(*bytes));
        }
        return imgdecode::DecodeToDataURL(TextRef(*req, "filename"), TextRef(*req, "dataBase64"));
      });
    }
    // The two names get the same handler, so a change made here holds for both.
    for (const char* name : {"FileSave", "SaveFile"}) {
      b.Add(name, [&svc](const base::Context&, const CallArgs& a) -> Result<json> {
        QUOREL_ASSIGN_OR_RETURN(const json* req, a.ObjectRef(0));
        if (const std::optional<CallArgs::ByteView> bytes = a.Bytes(1)) {
          // Bytes and base64 have separate functions in the core, and both are given the state
          // directory and the page's file name. The directory is asked for at the time of the
          // call.
          return app::SaveFileBytes(svc.StateDir(), TextRef(*req, "filename"), AsText(*bytes));
        }
        return app::SaveFile(svc.StateDir(), TextRef(*req, "filename"),
                             TextRef(*req, "dataBase64"));
      });
    }
    for (const char* name : {"OpenFile", "OpenPath"}) {
      b.Add(name, [&svc](const base::Context&, const CallArgs& a) -> Result<json> {
        QUOREL_ASSIGN_OR_RETURN(json req, a.Object(0));
        // The path goes on unchecked together with the state directory, so any rule about what may
        // be opened belongs in app::OpenPath.
        return app::OpenPath(svc.StateDir(), TextMember(req, "path"));
      });
    }
    b.Add("TableMerge", [&svc](const base::Context& ctx, const CallArgs& a) -> Result<json> {
      QUOREL_ASSIGN_OR_RETURN(json req, a.Object(0));
      std::vector<app::TableMergeSource> sources;
      try {
        // A missing or null "sources" leaves the list empty and still reaches the service.
        // Elements of the wrong shape throw in get_to and become an invalid argument, before any
        // merging starts.
        if (auto it = req.find("sources"); it != req.end() && !it->is_null()) it->get_to(sources);
      } catch (const json::exception& e) {
        return base::Fail(base::kInvalidArgument, "TableMerge: {}", e.what());
      }
      QUOREL_ASSIGN_OR_RETURN(app::TableMergeResponse r, svc.TableMerge(ctx, sources));
      return json(r);
    });
  }

  // Not owned. The handlers refer to the same object.
  app::Service& svc_;
  // Null until Register runs, which Close relies on.
  App* app_ = nullptr;
};

}  // namespace

// The class is hidden in the unnamed namespace, so callers hold it through the ServiceBindings
// interface. Nothing is bound yet when this returns: the calls appear only after Register.
std::unique_ptr<ServiceBindings> MakeServiceBindings(app::Service& service) {
  return std::make_unique<AppServiceBindings>(service);
}

}  // namespace quorel::desktop

#endif  // QUOREL_HAVE_APP
