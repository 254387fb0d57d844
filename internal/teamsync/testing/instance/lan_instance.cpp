// One team-chat installation for the tests that run whole instances in
// network namespaces: its own store and identity under --dir, the sync
// service the program runs (real mDNS discovery through the system bus
// that DBUS_SYSTEM_BUS_ADDRESS names, the direct path's QUIC listener) and
// the room operations of the desktop's bound calls. Takes one command per
// line on standard input and answers each with one JSON line on standard
// output ({"error": ..., "close_code": ...} on failure); logs go to
// standard error.
//
//   create NAME [RELAY]   a room (through RELAY when given)   {"room_id","relay_ok"}
//   invite ROOM           an invite code                      {"code"}
//   join CODE             join by the code                    {"room_id"}
//   trust ROOM            accept every undecided member key   {"trusted"}
//   send ROOM TEXT        queue a text, wake the sync         {"id"}
//   events ROOM           the timeline [{"id","author","body","seq","stored_seq","path","status"}]
//   rooms                 the rooms held                      ["id", ...]
//   wake                  asks for a sync pass                {"passes"}
//   members ROOM          members and their LAN pins          [{"user_id","fp"}]
//   path ROOM             the path status (marks the room active, as the page does)
//   mode MODE             the delivery path mode              {"mode"}
//   clock MS              shifts the direct path's clock by MS milliseconds
//   outbox ROOM           pending outbox items                [{"id","waiting_direct"}]
//   quit                  stops the sync service and exits

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/lan/identity.h"
#include "internal/lan/quic.h"
#include "internal/secrets/key_source.h"
#include "internal/secrets/secret_box.h"
#include "internal/teamchat/actions.h"
#include "internal/teamchat/crypto.h"
#include "internal/teamchat/hub.h"
#include "internal/teamchat/key_decision.h"
#include "internal/teamchat/store.h"
#include "internal/teamsync/rooms.h"
#include "internal/teamsync/sync_service.h"

namespace quorel::teamsync {
namespace {

using nlohmann::json;

int64_t SystemMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

json Failure(const base::Error& err) {
  json out = {{"error", err.What()}};
  if (const lan::CloseInfo* close = err.Payload<lan::CloseInfo>()) {
    out["close_code"] = close->code;
    out["close_reason"] = close->reason;
  }
  return out;
}

bool ParseMs(std::string_view text, int64_t* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The first word of `line` and the rest, trimmed.
std::pair<std::string, std::string> Split(std::string_view line) {
  line = base::TrimSpace(line);
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return {std::string(line), ""};
  return {std::string(line.substr(0, space)), std::string(base::TrimSpace(line.substr(space)))};
}

class Instance {
 public:
  Instance(teamchat::Store& store, teamchat::Crypto& crypto, base::Duration interval)
      : st_(store), cr_(crypto) {
    SyncOptions options;
    options.lan.transport.now_ms = [this] { return SystemMs() + shift_ms_.load(); };
    svc_ = std::make_unique<SyncService>(st_, cr_, interval, options);
    teamchat::SetWakeFunc([svc = svc_.get()] { svc->Wake(); });
    teamchat::SetRoomActiveFunc(
        [svc = svc_.get()](std::string_view room) { svc->MarkRoomActive(room); });
    svc_->Start();
  }
  ~Instance() {
    teamchat::SetWakeFunc(nullptr);
    teamchat::SetRoomActiveFunc(nullptr);
    svc_->Stop();
    svc_.reset();
  }

  json Hello() {
    json out = {{"ready", true}, {"user_id", cr_.UserID()}};
    if (const LANPath* path = svc_->Path()) out["fp"] = path->Identity().fingerprint;
    return out;
  }

  base::Result<json> Do(const std::string& cmd, const std::string& arg) {
    const base::Context ctx = base::Context::Background();
    teamchat::Signals& sig = teamchat::HubSignals();
    if (cmd == "create") {
      auto [name, relay] = Split(arg);
      QUOREL_ASSIGN_OR_RETURN(std::string url, ChooseRoomRelay(ctx, relay));
      QUOREL_ASSIGN_OR_RETURN(CreatedRoom created,
                              CreateRoomStatusCtx(ctx, st_, cr_, name, url, ShellRoomPolicy()));
      teamchat::Wake();
      return json{{"room_id", created.room.id}, {"relay_ok", created.relay_ok}};
    }
    if (cmd == "invite") {
      QUOREL_ASSIGN_OR_RETURN(std::string code,
                              CreateInviteCtx(ctx, st_, cr_, arg, WithDirectPath(st_, cr_)));
      return json{{"code", code}};
    }
    if (cmd == "join") {
      QUOREL_ASSIGN_OR_RETURN(teamproto::Room room,
                              JoinRoomByCodeCtx(ctx, st_, cr_, arg, WithDirectPath(st_, cr_)));
      teamchat::Wake();
      return json{{"room_id", room.id}};
    }
    if (cmd == "trust") {
      QUOREL_ASSIGN_OR_RETURN(std::vector<teamchat::Pin> pins, st_.Pins(arg));
      int trusted = 0;
      for (const teamchat::Pin& pin : pins) {
        if (pin.accepted || pin.rejected || pin.user_id == cr_.UserID()) continue;
        QUOREL_RETURN_IF_ERROR(teamchat::DecideKey(st_, sig, arg, pin.user_id, true));
        ++trusted;
      }
      return json{{"trusted", trusted}};
    }
    if (cmd == "send") {
      auto [room, text] = Split(arg);
      QUOREL_ASSIGN_OR_RETURN(teamchat::SendResult res,
                              teamchat::SendMessage(st_, sig, room, text));
      return json{{"id", res.id}, {"status", res.status}};
    }
    if (cmd == "events") {
      QUOREL_ASSIGN_OR_RETURN(std::vector<teamproto::RoomEvent> events, st_.Messages(arg, 0, 500));
      json out = json::array();
      for (const teamproto::RoomEvent& e : events) {
        // The timeline numbers direct events for display; the stored number
        // is the relay's (or negative, for a direct event it has not seen).
        auto stored = st_.Event(arg, e.id);
        out.push_back({{"id", e.id},
                       {"author", e.author_user_id},
                       {"body", e.body},
                       {"seq", e.seq},
                       {"stored_seq", stored ? stored->seq : 0},
                       {"path", e.path},
                       {"status", e.status}});
      }
      return out;
    }
    if (cmd == "rooms") {
      QUOREL_ASSIGN_OR_RETURN(std::vector<teamproto::Room> rooms, st_.Rooms());
      json out = json::array();
      for (const teamproto::Room& r : rooms) out.push_back(r.id);
      return out;
    }
    if (cmd == "wake") {
      teamchat::Wake();
      return json{{"passes", svc_->Passes()}};
    }
    if (cmd == "members") {
      QUOREL_ASSIGN_OR_RETURN(std::vector<teamproto::Member> members, st_.Members(arg));
      json out = json::array();
      for (const teamproto::Member& m : members) {
        out.push_back(
            {{"user_id", m.user_id}, {"fp", st_.KnownFingerprint(arg, m.user_id).value_or("")}});
      }
      return out;
    }
    if (cmd == "path") {
      teamchat::MarkRoomActive(arg);
      base::JsonWriter w;
      Write(w, svc_->RoomPathStatus(arg));
      return json::parse(w.str());
    }
    if (cmd == "mode") {
      QUOREL_ASSIGN_OR_RETURN(std::string mode, teamchat::ParseTransportMode(arg));
      QUOREL_RETURN_IF_ERROR(st_.SetTransportMode(mode));
      teamchat::Wake();
      return json{{"mode", mode}};
    }
    if (cmd == "clock") {
      int64_t shift = 0;
      if (!ParseMs(arg, &shift)) return base::Fail("clock: not a number: {}", arg);
      shift_ms_ = shift;
      return json{{"shift_ms", shift}};
    }
    if (cmd == "outbox") {
      QUOREL_ASSIGN_OR_RETURN(std::vector<teamchat::OutboxItem> items,
                              st_.PendingOutboxByRoom(arg));
      json out = json::array();
      for (const teamchat::OutboxItem& i : items) {
        out.push_back({{"id", i.id}, {"waiting_direct", i.waiting_direct}});
      }
      return out;
    }
    return base::Fail("unknown command {}", cmd);
  }

 private:
  teamchat::Store& st_;
  teamchat::Crypto& cr_;
  std::atomic<int64_t> shift_ms_{0};
  std::unique_ptr<SyncService> svc_;
};

int Main(int argc, char** argv) {
  base::IgnoreSigpipe();
  std::filesystem::path dir;
  std::string name = "instance";
  int64_t interval_ms = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--dir") dir = argv[i + 1];
    if (flag == "--name") name = argv[i + 1];
    if (flag == "--interval-ms") (void)ParseMs(argv[i + 1], &interval_ms);
  }
  if (dir.empty()) {
    std::cerr << "usage: lan_instance --dir DIR [--name NAME] [--interval-ms MS]\n";
    return 2;
  }
  secrets::SecretBox box(secrets::NewKeyFile(dir / "user/secret.key"));
  teamchat::StoreOptions options;
  options.secrets = &box;
  auto store = teamchat::Store::Open(dir / "ws", options);
  if (!store) {
    std::cerr << "store: " << store.error().What() << "\n";
    return 1;
  }
  if (auto r = (*store)->SetProfile(name); !r) {
    std::cerr << "profile: " << r.error().What() << "\n";
    return 1;
  }
  auto crypto = teamchat::Crypto::New(**store);
  if (!crypto) {
    std::cerr << "identity: " << crypto.error().What() << "\n";
    return 1;
  }
  Instance instance(**store, **crypto, std::chrono::milliseconds(interval_ms));
  std::cout << instance.Hello().dump() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    auto [cmd, arg] = Split(line);
    if (cmd.empty()) continue;
    if (cmd == "quit") break;
    base::Result<json> answer = instance.Do(cmd, arg);
    std::cout << (answer ? *answer : Failure(answer.error())).dump() << std::endl;
  }
  return 0;
}

}  // namespace
}  // namespace quorel::teamsync

int main(int argc, char** argv) { return quorel::teamsync::Main(argc, argv); }
