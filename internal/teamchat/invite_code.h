#pragma once
// Invite codes: "quorel://join/" and the invitation as base64url JSON, at
// most 600 characters, valid 14 days. Writes and checks them and finds one in
// whatever the receiver pasted: the bare code, the code inside a message, the
// body without its prefix, or an invitation of the older format. Codes are
// bearer credentials: nothing here logs, and no error text quotes a code or a
// secret. Pure functions, safe on any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace quorel::teamchat {

inline constexpr std::string_view kInvitePrefix = "quorel://join/";
inline constexpr int64_t kInviteFormat = 1;
inline constexpr size_t kMaxInviteLen = 600;
inline constexpr int64_t kInviteTTLSeconds = 14 * 24 * 3600;
inline constexpr size_t kMaxInviteText = 8192;  // bytes of pasted text for the older format
inline constexpr size_t kMaxRelayChecks = 16;   // older-format candidates checked in full

struct InviteHint {
  std::string host;
  int64_t port = 0;
  bool operator==(const InviteHint&) const = default;
};

struct Invite {
  int64_t v = 0;
  std::string room_id;
  std::string room_name;
  std::string inviter_fp;  // 64 hex characters of the inviter's LAN certificate, or empty
  std::string invite_secret;
  std::string relay;
  std::vector<InviteHint> hints;
  int64_t expires = 0;  // Unix seconds
  bool operator==(const Invite&) const = default;
};

// The older format: {relay, room, invite, name} as base64url without padding.
struct OldInviteCode {
  std::string relay;
  std::string room;
  std::string invite;
  std::string name;
  bool operator==(const OldInviteCode&) const = default;
};

// Whether the text is 64 hexadecimal characters (either case).
bool IsFingerprint(std::string_view fp);

// The first broken rule of an invitation, in the order the reader reports them.
base::Result<> ValidateInvite(const Invite& invite);
// "quorel://join/…"; v 0 is written as 1.
base::Result<std::string> EncodeInvite(Invite invite);
// Reads a whole code at `now_s` (Unix seconds): prefix, length, body.
base::Result<Invite> DecodeInvite(std::string_view text, int64_t now_s);
// Reads the text after the prefix.
base::Result<Invite> DecodeInviteBody(std::string_view body, int64_t now_s);

struct InviteReadOptions {
  int64_t now_s = 0;  // Unix seconds; 0 means the system clock
  // The full check of an older code's relay address (it may resolve the
  // host); called for at most kMaxRelayChecks candidates that already passed
  // the syntax check. Null: the syntax check alone.
  std::function<base::Result<>(std::string_view relay)> check_relay;
};

// Finds the invitation in pasted text. An older-format invitation comes back
// with v 1, no fingerprint, no hints and expires 0, unchecked.
base::Result<Invite> InviteFromInput(std::string_view text, const InviteReadOptions& options = {});

// The older format in free text; "В этом тексте нет кода приглашения" when
// none is found.
base::Result<OldInviteCode> ParseOldInviteCode(std::string_view text,
                                               const InviteReadOptions& options = {});
// One candidate: base64url without padding, then JSON with relay, room and
// invite all present and non-empty.
std::optional<OldInviteCode> DecodeOldInviteCode(std::string_view candidate);

// A relay address that looks usable: ws or wss, with a host. No lookup.
bool RelaySyntaxOK(std::string_view relay);

// An expiry as local time "dd.mm.yyyy hh:mm".
std::string FormatLocalMinute(int64_t unix_s);

}  // namespace quorel::teamchat
