/*
 * Creates team-chat rooms, issues invite codes for them and joins rooms from pasted invitations,
 * trying a relay server first and the local network second. Room, secret and member records all go
 * through the Store passed in, while RoomOptions supplies the clock, resolver, timeouts and
 * direct-path callbacks, so the functions keep no state of their own. WithDirectPath has to be
 * applied to the options beforehand, or the callbacks be set by hand, for codes to carry a
 * fingerprint and joins to use the local network. ChooseRoomRelay settles the address that a
 * caller can then hand to room creation. The variants without a context run the same code under a
 * background context.
 */
#include "internal/teamsync/rooms.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/lan/identity.h"
#include "internal/lan/join.h"
#include "internal/lan/mdns_discovery.h"
#include "internal/relay/address_guard.h"

#ifndef QUOREL_TEAMCHAT_DEFAULT_RELAY
// A build that defines this macro itself keeps its own value; otherwise DefaultRelayURL is empty
// and ChooseRoomRelay can end with no relay.
#define QUOREL_TEAMCHAT_DEFAULT_RELAY ""
#endif

namespace quorel::teamsync {
namespace {

using base::Result;
using teamproto::Member;
using teamproto::Room;

// The module prefix of the relay's errors, left out where a sentence of ours
// quotes one.
constexpr std::string_view kRelayErrorPrefix = "teamchat: ";

// A relay address this program never reaches, in the one sentence creating a
// room and joining one both say, with the address rule's cause.
std::string AddressRefusalText(const base::Error& err) {
  std::string_view why = err.What();
  if (why.starts_with(kRelayErrorPrefix)) why.remove_prefix(kRelayErrorPrefix.size());
  return fmt::format("{}: {}", kRelayAddressNotTaken, why);
}

int64_t NowMs(const RoomOptions& options) {
  if (options.now_ms) return options.now_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

tools::HostResolver& Resolver(const RoomOptions& options) {
  return options.relay.resolver != nullptr ? *options.relay.resolver
                                           : tools::SystemResolver::Get();
}

// The direct path's fingerprint; empty (and logged) when it is not available.
std::string InviterFingerprint(const RoomOptions& options) {
  // A missing callback, a failing one and a malformed result all end as an empty string instead of
  // an error. CreateInviteCtx reads that as "no direct path" and decides whether the relay alone
  // is enough.
  if (!options.lan_fingerprint) {
    base::Log("team-chat", "отпечаток приглашающего недоступен: прямой путь не подключён");
    return "";
  }
  auto fp = options.lan_fingerprint();
  if (!fp) {
    base::Log("team-chat", "отпечаток приглашающего недоступен: {}", fp.error());
    return "";
  }
  if (!teamchat::IsFingerprint(*fp)) {
    base::Log("team-chat", "отпечаток приглашающего недоступен: неверный отпечаток");
    return "";
  }
  // Codes carry one spelling of the fingerprint, whatever letter case the callback returned.
  return base::ToLowerAscii(*fp);
}

}  // namespace

RoomOptions WithDirectPath(teamchat::Store& store, const teamchat::Crypto& identity,
                           RoomOptions options) {
  // Nothing is loaded when the options are built: each call opens the key store again and loads or
  // creates the identity then. The store is captured by reference, so copies of the options share
  // the same borrowed store.
  options.lan_fingerprint = [&store]() -> Result<std::string> {
    lan::StoreKeyStore keys(store);
    QUOREL_ASSIGN_OR_RETURN(lan::LANIdentity id, lan::LoadOrCreateLANIdentity(keys));
    return id.fingerprint;
  };
  options.join_lan = [&store, &identity](const base::Context& ctx,
                                         const teamchat::Invite& invite)
      -> Result<std::vector<Member>> {
    lan::StoreKeyStore keys(store);
    auto id = lan::LoadOrCreateLANIdentity(keys);
    if (!id) {
      return base::Error::WithCause(
          fmt::format("прямой вход недоступен: {}", id.error().What()), id.error());
    }
    // The discovery object is given a pointer to the identity, so the identity is declared first
    // and outlives it. Both stay on the stack until JoinLANRoom returns.
    lan::MdnsDiscovery discovery(&*id);
    return lan::JoinLANRoom(ctx, &store, &identity, invite, discovery);
  };
  return options;
}

std::string NewSecret() { return base::RandomHex(16); }

teamproto::RoomPolicy ShellRoomPolicy() {
  teamproto::RoomPolicy policy;
  policy.assistant_read = "mentions_only";
  policy.assistant_draft = true;
  policy.assistant_auto_send = false;
  return policy;
}

std::string_view DefaultRelayURL() { return QUOREL_TEAMCHAT_DEFAULT_RELAY; }

Result<std::string> ChooseRoomRelay(const base::Context& ctx, std::string_view requested,
                                    const RoomOptions& options) {
  // Trimming comes before the emptiness test, so a requested address of only spaces counts as not
  // given and falls through to the environment variable, then to the built-in default.
  std::string url(base::TrimSpace(requested));
  if (url.empty()) {
    // The constant is a string_view, which does not promise a terminating null, so it is copied
    // into a string for getenv. An unset variable gives a null pointer, which must not reach
    // TrimSpace.
    const char* env = std::getenv(std::string(kRelayURLVar).c_str());
    if (env != nullptr) url = std::string(base::TrimSpace(env));
  }
  if (url.empty()) url = std::string(base::TrimSpace(DefaultRelayURL()));
  if (url.empty()) return std::string();
  Result<> usable = relay::ValidateRelayURL(ctx, url, Resolver(options));
  // The refusal is reworded but keeps its error id, so callers can still test for
  // kRelayAddressRefused.
  if (!usable && usable.error().Is(relay::kRelayAddressRefused)) {
    return base::Error(relay::kRelayAddressRefused, AddressRefusalText(usable.error()));
  }
  if (!usable) return std::unexpected(usable.error());
  return url;
}

Result<CreatedRoom> CreateRoomStatusCtx(const base::Context& ctx, teamchat::Store& store,
                                        const teamchat::Crypto& identity, std::string_view name,
                                        std::string_view relay_url,
                                        const teamproto::RoomPolicy& policy,
                                        const RoomOptions& options) {
  QUOREL_ASSIGN_OR_RETURN(std::string id, teamchat::NewID());
  const std::string profile = store.MyProfile();

  CreatedRoom out;
  if (!relay_url.empty()) {
    const std::string secret = NewSecret();
    auto registered = relay::RegisterRoomOnRelay(ctx, relay_url, id, name, identity, policy,
                                                 secret, profile, options.relay);
    if (registered) {
      // The relay's answer names the room; the local id stands whatever it says.
      out.relay_ok = true;
    } else {
      base::Log("team-chat", "relay недоступен ({}), комната создана локально",
                registered.error());
    }
    // The secret is saved even when registration failed. A later CreateInviteCtx then finds it
    // through EnsureInvite and offers the relay the same secret when it registers the room again.
    QUOREL_RETURN_IF_ERROR(store.SaveInvite(id, secret));
  }

  out.room.id = id;
  out.room.name = std::string(name);
  out.room.relay_url = std::string(relay_url);
  out.room.created_at = NowMs(options);
  out.room.policy = policy;
  out.room.last_seq = 0;
  QUOREL_RETURN_IF_ERROR(store.SaveRoom(out.room));

  Member me;
  me.user_id = identity.UserID();
  me.identity_pub = identity.IdentityPub();
  me.x25519_pub = identity.X25519Pub();
  me.role = "owner";
  me.status = "active";
  me.profile = profile;
  QUOREL_RETURN_IF_ERROR(store.SaveMember(id, me));
  return out;
}

Result<Room> CreateRoom(teamchat::Store& store, const teamchat::Crypto& identity,
                        std::string_view name, std::string_view relay_url,
                        const teamproto::RoomPolicy& policy, const RoomOptions& options) {
  QUOREL_ASSIGN_OR_RETURN(CreatedRoom created,
                          CreateRoomStatusCtx(base::Context::Background(), store, identity, name,
                                              relay_url, policy, options));
  // The room is a member of a local object, so without the explicit move it would be copied. The
  // relay_ok flag is dropped here; callers who need it use CreateRoomStatusCtx.
  return std::move(created.room);
}

Result<std::string> CreateInviteCtx(const base::Context& ctx, teamchat::Store& store,
                                    const teamchat::Crypto& identity, std::string_view room_id,
                                    const RoomOptions& options) {
  QUOREL_ASSIGN_OR_RETURN(Room room, store.Room(room_id));
  // The first invitation of a room makes its secret; two at once both end up
  // with the one that stays stored.
  QUOREL_ASSIGN_OR_RETURN(std::string secret, store.EnsureInvite(room.id, NewSecret()));
  // Read before the relay is contacted, because an empty fingerprint makes a relay failure fatal
  // below, while a present one lets the code be issued for the local network.
  const std::string fp = InviterFingerprint(options);

  if (room.relay_url.empty()) {
    // With neither a relay nor a fingerprint, the code would give its reader no way to reach the
    // room.
    if (fp.empty()) return base::Error(std::string(kErrNothingToInvite));
  } else {
    auto [step, cancel] = base::WithTimeout(ctx, options.relay_timeout);
    base::ScopedCancel release(cancel);
    auto registered =
        relay::RegisterRoomOnRelay(step, room.relay_url, room.id, room.name, identity,
                                   room.policy, secret, store.MyProfile(), options.relay);
    if (!registered) {
      if (fp.empty()) return base::Error::WithCause(
          fmt::format("relay недоступен: {}", registered.error().What()), registered.error());
      base::Log("team-chat", "relay недоступен ({}), приглашение — для локальной сети",
                registered.error());
    }
  }

  const int64_t now_ms = NowMs(options);
  teamchat::Invite invite;
  invite.v = teamchat::kInviteFormat;
  invite.room_id = room.id;
  invite.room_name = room.name;
  invite.inviter_fp = fp;
  invite.invite_secret = secret;
  invite.relay = room.relay_url;
  // The expiry is in whole seconds while the clock is in milliseconds: 1,000,999 ms becomes 1,000
  // s, and fourteen days (1,209,600 s) later is 1,210,600. NoteInviteIssued below takes the
  // undivided milliseconds.
  invite.expires = now_ms / 1000 + teamchat::kInviteTTLSeconds;
  QUOREL_ASSIGN_OR_RETURN(std::string code, teamchat::EncodeInvite(std::move(invite)));
  // The direct join honours the expiry of the newest code through this.
  QUOREL_RETURN_IF_ERROR(store.NoteInviteIssued(room.id, now_ms));
  return code;
}

Result<std::string> CreateInvite(teamchat::Store& store, const teamchat::Crypto& identity,
                                 std::string_view room_id, const RoomOptions& options) {
  return CreateInviteCtx(base::Context::Background(), store, identity, room_id, options);
}

Result<Room> JoinRoomByCodeCtx(const base::Context& ctx, teamchat::Store& store,
                               const teamchat::Crypto& identity, std::string_view code,
                               const RoomOptions& options) {
  teamchat::InviteReadOptions read;
  // The injected clock counts milliseconds and the reader takes seconds, so 1,999 becomes 1.
  // Without an injected clock, 0 is passed.
  read.now_s = options.now_ms ? options.now_ms() / 1000 : 0;
  read.check_relay = [&](std::string_view relay_url) -> Result<> {
    return relay::ValidateRelayURL(ctx, relay_url, Resolver(options));
  };
  Result<teamchat::Invite> read_invite = teamchat::InviteFromInput(code, read);
  if (!read_invite) {
    // The reader's own message is kept as the text, and kInviteRefused becomes the cause that
    // callers test for.
    return base::Error::WithCause(read_invite.error().What(), base::Error(kInviteRefused));
  }
  teamchat::Invite invite = std::move(read_invite).value();
  if (!invite.relay.empty()) {
    Result<> usable = relay::ValidateRelayURL(ctx, invite.relay, Resolver(options));
    if (!usable && usable.error().Is(relay::kRelayAddressRefused)) {
      // The address the invitation names is one this program never reaches:
      // the invitation is refused, in the words of the address rule.
      return base::Error::WithCause(AddressRefusalText(usable.error()),
                                    base::Error(kInviteRefused));
    }
    // Errors other than an address refusal go back without kInviteRefused, so the caller does not
    // take them for a bad invitation.
    if (!usable) return std::unexpected(usable.error());
  }
  const bool direct_possible = teamchat::IsFingerprint(invite.inviter_fp) || !invite.hints.empty();
  const std::string profile = store.MyProfile();

  // An engaged optional marks success, so even an empty member list counts as joined. Each error
  // below is set only if its path was tried and failed.
  std::optional<std::vector<Member>> members;
  std::optional<base::Error> relay_err;
  if (!invite.relay.empty()) {
    auto [step, cancel] = base::WithTimeout(ctx, options.relay_timeout);
    base::ScopedCancel release(cancel);
    auto joined = relay::JoinRoom(step, invite.relay, invite.room_id, invite.invite_secret,
                                  identity, profile, options.relay);
    if (joined) {
      members = std::move(joined).value();
    } else {
      relay_err = joined.error();
    }
  }
  std::optional<base::Error> lan_err;
  // The local network is tried after any relay failure, a refusal included. It gets a fresh
  // deadline, so with the defaults the two steps can take 5 s + 10 s = 15 s together, unless the
  // caller's context ends sooner.
  if (!members && direct_possible) {
    auto [step, cancel] = base::WithTimeout(ctx, options.lan_timeout);
    base::ScopedCancel release(cancel);
    // Calling an empty std::function would throw, so an unset callback is turned into an ordinary
    // error that joins the reporting below.
    Result<std::vector<Member>> joined =
        options.join_lan ? options.join_lan(step, invite)
                         : Result<std::vector<Member>>(base::Error(
                               base::kUnavailable, "прямой вход недоступен: прямой путь не подключён"));
    if (joined) {
      members = std::move(joined).value();
    } else {
      lan_err = joined.error();
    }
  }
  if (!members) {
    // The relay's answer, or every machine of the room asked, refusing the
    // invitation is the caller's fault; a relay or machines that cannot be
    // reached are not.
    const bool relay_refused = relay_err && relay_err->Is(relay::kRelayError);
    // A refusal from either path is enough: if the relay refuses and the local network merely
    // times out, the join still counts as refused.
    const bool refused = relay_refused || (lan_err && lan::IsJoinRefusal(*lan_err));
    // Picks the text by which paths the invitation offered: local network only, both with both
    // errors quoted, or relay only, where a refusal and an unreachable relay read differently.
    const base::Error err = [&] {
      if (invite.relay.empty()) {
        return base::Error::WithCause(
            fmt::format("вход по локальной сети не удался: {}", lan_err->What()), *lan_err);
      }
      if (direct_possible) {
        return base::MakeError("не удалось войти: через сервер обмена — {}; напрямую — {}",
                               relay_err->What(), lan_err->What());
      }
      if (relay_refused) {
        return base::Error::WithCause(
            fmt::format("сервер обмена не принял приглашение: {}", relay_err->What()),
            *relay_err);
      }
      return base::Error::WithCause(fmt::format("relay недоступен: {}", relay_err->What()),
                                    *relay_err);
    }();
    if (!refused) return err;
    // The text stays the same, but the cause is replaced by kInviteRefused, which is why the close
    // information has to be copied over separately.
    base::Error refusal = base::Error::WithCause(err.What(), base::Error(kInviteRefused));
    // The refusing machine's close code and reason stay readable on it.
    if (const lan::CloseInfo* close = err.Payload<lan::CloseInfo>()) refusal.SetPayload(*close);
    return refusal;
  }

  Room room;
  room.id = invite.room_id;
  // An invitation without a name still gives a readable title: room id "ab12" becomes "Комната
  // ab12".
  room.name = invite.room_name.empty() ? "Комната " + invite.room_id : invite.room_name;
  room.relay_url = invite.relay;
  // This is the time of joining on this machine, since the value comes from the local clock. The
  // policy below is likewise the shell's default and not one received from the inviter.
  room.created_at = NowMs(options);
  room.policy = ShellRoomPolicy();
  QUOREL_RETURN_IF_ERROR(store.SaveRoom(room));
  if (!invite.invite_secret.empty()) {
    QUOREL_RETURN_IF_ERROR(store.SaveInvite(room.id, invite.invite_secret));
  }
  // The members are present here, because the branch for a failed join has already returned on
  // every path.
  QUOREL_RETURN_IF_ERROR(store.SaveMembers(room.id, *members));
  return room;
}

Result<Room> JoinRoomByCode(teamchat::Store& store, const teamchat::Crypto& identity,
                            std::string_view code, const RoomOptions& options) {
  // The background context brings no cancellation from the caller, but the relay and local-network
  // joins keep their own timeouts.
  return JoinRoomByCodeCtx(base::Context::Background(), store, identity, code, options);
}

}  // namespace quorel::teamsync
