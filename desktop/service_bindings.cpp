/*
 * Puts the application service within the page's reach as named calls that take positional
 * arguments and answer with JSON or an error. Register first hooks session-mode, price and limit
 * lookups into the App, then adds the handlers to the call table, where a failed argument read or
 * service call ends the handler with that error. Sessions and checkpoints are encoded to text by
 * their own modules and parsed back into JSON here. The handlers hold the service by reference, so
 * it must outlive their last call. Steering and skipping report their outcome as events sent
 * through the App, not as the call's answer.
 */
#include "desktop/service_bindings.h"

#if defined(QUOREL_HAVE_APP)

#include <nlohmann/json.hpp>

#include "internal/app/service.h"
#include "internal/checkpoint/checkpoint.h"
#include "internal/persist/queue.h"
#include "internal/provider/registry.h"
#include "internal/session/session.h"

namespace quorel::desktop {
namespace {

using base::Result;
using nlohmann::json;

// With exceptions switched off, malformed text gives a discarded JSON value instead of throwing
// out of a handler.
json Parsed(const std::string& text) { return json::parse(text, nullptr, false); }

// A request object's text member; empty when it is missing or not text.
std::string TextMember(const json& request, const char* key) {
  // On a JSON value that is not an object, find returns end(), so such a request also yields empty
  // text.
  auto it = request.find(key);
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

class AppServiceBindings final : public ServiceBindings {
 public:
  explicit AppServiceBindings(app::Service& svc) : svc_(svc) {}

  // The service is borrowed, so there is nothing to release here; main closes the object that
  // built it after app.Close().
  void Close() override {}

  void Register(App& app, Bindings& b) override {
    // Capturing this reference by reference binds the lambdas to the service itself, not to this
    // local name or to the bindings object, so they stay valid after Register returns.
    app::Service& svc = svc_;
    // A failed lookup is not reported: the mode is then empty text. No page call stands behind
    // this lookup, hence the background context.
    app.Trips().SetSessionMode([&svc](const std::string& sid) {
      auto s = svc.GetSession(base::Context::Background(), sid);
      return s ? s->mode : std::string();
    });
    app.Turns().SetPricing(
        {.price = [&svc](const std::string& model) -> std::optional<std::pair<double, double>> {
           // The agent is fetched anew on each lookup and may be null; the price is then absent,
           // which callers can tell apart from a price of zero.
           app::AgentPort* agent = svc.Agent();
           if (agent == nullptr) return std::nullopt;
           // A provider registry, when there is one, decides alone: if it has no active provider
           // the price is absent, and the agent's own provider is not tried.
           std::shared_ptr<provider::Provider> p =
               agent->Providers() ? agent->Providers()->Active() : agent->OwnProvider();
           if (!p) return std::nullopt;
           provider::Price price = p->PriceFor(model);
           return std::pair{price.input, price.output};
         },
         .limits = [&svc]() -> std::pair<int64_t, double> {
           app::AgentPort* agent = svc.Agent();
           // Without an agent both limits are reported as zero.
           if (agent == nullptr) return {0, 0};
           app::AgentLimitValues v = agent->LimitValues();
           return {static_cast<int64_t>(v.session_token_limit), v.session_cost_limit};
         }});

    b.Add("ListSessions", [&svc](const base::Context& ctx, const CallArgs& a) -> Result<json> {
      const json& q = a.At(0);
      bool archived = false;
      if (q.is_object()) {
        auto it = q.find("archived");
        // Accepts the boolean true or the text "1"; anything else, such as the number 1 or the
        // text "true", lists the sessions that are not archived.
        archived = it != q.end() &&
                   ((it->is_boolean() && it->get<bool>()) || (it->is_string() && *it == "1"));
      }
      QUOREL_ASSIGN_OR_RETURN(auto list, svc.ListSessions(ctx, archived));
      json out = json::array();
      for (const auto& s : list) out.push_back(Parsed(session::ToJson(s)));
      return out;
    });
    b.Add("CreateSession", [&svc](const base::Context& ctx, const CallArgs& a) -> Result<json> {
      const json& req = a.At(0);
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
      // The result of the barrier above is dropped, so a failed wait for pending saves does not
      // stop the session from being read.
      QUOREL_ASSIGN_OR_RETURN(auto s, svc.GetSession(ctx, id));
      return Parsed(session::ToJson(s));
    });
    b.Add("PatchSession", [&svc](const base::Context& ctx, const CallArgs& a) -> Result<json> {
      QUOREL_ASSIGN_OR_RETURN(std::string id, a.String(0));
      QUOREL_ASSIGN_OR_RETURN(json changes, a.Object(1));
      QUOREL_ASSIGN_OR_RETURN(auto s, svc.PatchSession(ctx, id, changes));
      return Parsed(session::ToJson(s));
    });
    b.Add("DeleteSession", [&svc](const base::Context& ctx, const CallArgs& a) -> Result<json> {
      QUOREL_ASSIGN_OR_RETURN(std::string id, a.String(0));
      QUOREL_RETURN_IF_ERROR(svc.DeleteSession(ctx, id));
      // Reached only after the deletion succeeded; the service's undo fields form the answer, and
      // the status is added to them.
      json out = svc.UndoFields();
      out["status"] = "deleted";
      return out;
    });
    // Builds the handler for service methods that take just a session id and return no value;
    // success answers null. The member pointer is captured by value because the parameter is gone
    // once by_id returns.
    auto by_id = [&svc](base::Result<> (app::Service::*fn)(const base::Context&, std::string_view)) {
      return [&svc, fn](const base::Context& ctx, const CallArgs& a) -> Result<json> {
        QUOREL_ASSIGN_OR_RETURN(std::string id, a.String(0));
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
    b.Add("UndoWindowSeconds", [&svc](const base::Context&, const CallArgs&) -> Result<json> {
      // The cast truncates to whole seconds: a window of 2500 ms would be reported as 2.
      return json(std::chrono::duration_cast<std::chrono::seconds>(svc.UndoWindow()).count());
    });

    // Rolling back: the checkpoints of a session, restoring one, forking.
    b.Add("SessionCheckpoints", [&svc](const base::Context& ctx, const CallArgs& a) -> Result<json> {
      QUOREL_ASSIGN_OR_RETURN(std::string id, a.String(0));
      QUOREL_ASSIGN_OR_RETURN(auto points, svc.SessionCheckpoints(ctx, id));
      json out = json::array();
      for (const auto& p : points) out.push_back(Parsed(checkpoint::EncodeCheckpoint(p)));
      return out;
    });
    b.Add("RestoreSession", [&svc](const base::Context& ctx, const CallArgs& a) -> Result<json> {
      QUOREL_ASSIGN_OR_RETURN(std::string id, a.String(0));
      QUOREL_ASSIGN_OR_RETURN(json req, a.Object(1));
      // A missing or non-text turn_id does not fail here; it reaches the service as empty text.
      QUOREL_ASSIGN_OR_RETURN(auto r, svc.RestoreSession(ctx, id, TextMember(req, "turn_id")));
      return json{{"session", Parsed(session::ToJson(r.session))},
                  {"restored_message", r.restored_message},
                  {"turn_id", r.turn_id}};
    });
    b.Add("ForkSession", [&svc](const base::Context& ctx, const CallArgs& a) -> Result<json> {
      QUOREL_ASSIGN_OR_RETURN(std::string id, a.String(0));
      QUOREL_ASSIGN_OR_RETURN(json req, a.Object(1));
      // Stays -1 unless message_index is a JSON integer: 3 is passed on as 3, while "3" or 3.0
      // leaves -1. Range checks are not made here.
      int64_t index = -1;
      if (auto it = req.find("message_index"); it != req.end() && it->is_number_integer()) {
        index = it->get<int64_t>();
      }
      QUOREL_ASSIGN_OR_RETURN(auto r, svc.ForkSession(ctx, id, index, TextMember(req, "name")));
      return json{{"session", Parsed(session::ToJson(r.session))},
                  {"parent_messages", r.parent_messages}};
    });

    // Turn controls.
    b.Add("KillSession", [&svc, &app](const base::Context&, const CallArgs& a) -> Result<json> {
      QUOREL_ASSIGN_OR_RETURN(std::string id, a.String(0));
      // Cancels the App's turn before the service's session is killed; the answer carries only
      // what KillSession returns.
      app.Turns().Cancel(id);
      return json(svc.KillSession(id));
    });
    b.Add("Steer", [&svc, &app](const base::Context&, const CallArgs& a) -> Result<json> {
      QUOREL_ASSIGN_OR_RETURN(std::string sid, a.String(0));
      QUOREL_ASSIGN_OR_RETURN(std::string text, a.String(1));
      const bool accepted = svc.Steer(sid, text);
      // The page learns the outcome from this event, since the call answers null either way. An
      // accepted text comes back in steer_ack; a refused one comes back in steer_leftover with the
      // reason no_turn, so the text is not lost to the page.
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
      const std::string outcome = svc.SkipStep(sid, step, reason);
      // Three cases: "marked" gives skip_ack without a reason, "cancelled" gives skip_ack with the
      // reason cancelled, and any other outcome gives skip_missed with the reason no_turn.
      WireEvent e = MakeEvent(outcome == "marked" || outcome == "cancelled" ? "skip_ack" : "skip_missed", sid);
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
      std::map<std::string, std::string> update;
      for (const auto& [k, v] : req.items()) {
        // Members that are not text are left out without an error: {"a":"x","b":5} updates only a.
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
      // The call's own context is not passed on, so cancelling the page's call does not reach this
      // lookup.
      return svc.Models(base::Context::Background());
    });
    b.Add("Preferences", [&svc](const base::Context&, const CallArgs&) -> Result<json> {
      return svc.Preferences();
    });
    b.Add("SavePreferences", [&svc](const base::Context&, const CallArgs& a) -> Result<json> {
      QUOREL_ASSIGN_OR_RETURN(json prefs, a.Object(0));
      QUOREL_RETURN_IF_ERROR(svc.SavePreferences(prefs));
      return json(nullptr);
    });
    b.Add("Budget", [&svc](const base::Context&, const CallArgs&) -> Result<json> {
      return svc.Budget();
    });
  }

 private:
  app::Service& svc_;
};

}  // namespace

// The caller owns the returned object but keeps ownership of the service, which must outlive the
// handlers registered through it.
std::unique_ptr<ServiceBindings> MakeServiceBindings(app::Service& service) {
  return std::make_unique<AppServiceBindings>(service);
}

}  // namespace quorel::desktop

#endif  // QUOREL_HAVE_APP
