/*
 * Turns room invitations into text codes and back. Encoding validates an invite, writes it as JSON
 * and puts base64url after a prefix; decoding reverses the steps and also checks the expiry.
 * InviteFromInput is the entry for pasted text: it tries a prefixed code anywhere in the text,
 * then the text as a body without prefix, then the older code format, which it converts to an
 * Invite. The older format has no prefix, so its codes are searched for inside longer text by
 * decoding at each of the four base64 alignments.
 */
#include "internal/teamchat/invite_code.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace quorel::teamchat {
namespace {

using base::Ok;
using base::Result;

// The position of a character is its six-bit value. Encoder and decoder both rely on this order.
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> MakeURLTable() {
  std::array<int8_t, 256> t{};
  // -1 marks characters outside the alphabet; zero would not do, as it is the value of 'A'.
  for (auto& v : t) v = -1;
  // Stops at 64 so that the closing NUL of the literal does not become a valid character.
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kURLAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kURLTable = MakeURLTable();

// The cast keeps bytes above 127 from becoming negative indexes where char is signed.
bool CodeChar(char c) { return kURLTable[static_cast<unsigned char>(c)] >= 0; }

std::string EncodeBase64URL(std::string_view bytes) {
  std::string out;
  // The exact length, rounded up: 4 bytes give (16 + 2) / 3 = 6 characters, four for the first
  // three bytes and two for the last.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                       uint8_t(bytes[i + 2]);
    // n has 24 bits, so the top six need no mask.
    out += kURLAlphabet[n >> 18];
    out += kURLAlphabet[(n >> 12) & 63];
    out += kURLAlphabet[(n >> 6) & 63];
    out += kURLAlphabet[n & 63];
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    // The missing bytes count as zero. One byte left over gives two characters, two give three,
    // and no "=" is added.
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kURLAlphabet[n >> 18];
    out += kURLAlphabet[(n >> 12) & 63];
    if (rest == 2) out += kURLAlphabet[(n >> 6) & 63];
  }
  return out;
}

base::Error IllegalBase64(size_t at) {
  return base::MakeError(base::kInvalidArgument, "illegal base64 data at input byte {}", at);
}

// base64url without padding; trailing bits are ignored.
Result<std::string> DecodeRawURL(std::string_view text) {
  // A single character beyond the groups of four carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return IllegalBase64(text.size() - 1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const int v = kURLTable[static_cast<unsigned char>(text[i])];
    if (v < 0) return IllegalBase64(i);
    // Old bits are pushed out at the top of acc. That does no harm, since at most 12 bits are
    // pending and the mask below takes just eight.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// base64url with "=" padding to a multiple of 4.
Result<std::string> DecodePaddedURL(std::string_view text) {
  // Reports where the incomplete group begins: for 10 characters that is 8.
  if (text.size() % 4 != 0) return IllegalBase64(text.size() - text.size() % 4);
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // At most two "=" are cut off. With "A===" the data is "A=", and the loop below rejects it at
  // index 1.
  const std::string_view data = text.substr(0, text.size() - pad);
  for (size_t i = 0; i < data.size(); ++i) {
    if (!CodeChar(data[i])) return IllegalBase64(i);
  }
  if (data.size() % 4 == 1) return IllegalBase64(data.size());
  return DecodeRawURL(data);
}

base::Error Corrupt(const base::Error& cause) {
  return base::Error::WithCause(fmt::format("приглашение повреждено: {}", cause.What()), cause);
}

Result<> ReadString(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // A missing or null field leaves out as it was, so the caller's default stands; a value of
  // another type is an error.
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_string()) return base::MakeError("json: поле {} не строка", key);
  out = it->get<std::string>();
  return Ok();
}

Result<> ReadInt(const nlohmann::json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (it->is_number_integer()) {
    // The parser keeps large positive numbers as unsigned. 9223372036854775808 is one above the
    // int64 maximum and would turn negative in the conversion below.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) {
      return base::MakeError("json: поле {} вне int64", key);
    }
    out = it->get<int64_t>();
    return Ok();
  }
  return base::MakeError("json: поле {} не целое", key);
}

// Checks types only and ignores unknown keys. Whether the values make sense is left to
// ValidateInvite.
Result<Invite> ReadInvite(std::string_view json) {
  auto parsed = base::ParseJson(json);
  // The parser's message may quote the text, which holds the secret.
  if (!parsed) return base::MakeError(base::kInvalidArgument, "json: текст не читается");
  nlohmann::json j = std::move(parsed).value();
  if (!j.is_object()) return base::MakeError("json: приглашение не объект");
  Invite inv;
  QUOREL_RETURN_IF_ERROR(ReadInt(j, "v", inv.v));
  QUOREL_RETURN_IF_ERROR(ReadString(j, "room_id", inv.room_id));
  QUOREL_RETURN_IF_ERROR(ReadString(j, "room_name", inv.room_name));
  QUOREL_RETURN_IF_ERROR(ReadString(j, "inviter_fp", inv.inviter_fp));
  QUOREL_RETURN_IF_ERROR(ReadString(j, "invite_secret", inv.invite_secret));
  QUOREL_RETURN_IF_ERROR(ReadString(j, "relay", inv.relay));
  QUOREL_RETURN_IF_ERROR(ReadInt(j, "expires", inv.expires));
  if (auto it = j.find("hints"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::MakeError("json: поле hints не список");
    for (const nlohmann::json& h : *it) {
      if (!h.is_object()) return base::MakeError("json: адрес в hints не объект");
      InviteHint hint;
      QUOREL_RETURN_IF_ERROR(ReadString(h, "host", hint.host));
      QUOREL_RETURN_IF_ERROR(ReadInt(h, "port", hint.port));
      inv.hints.push_back(std::move(hint));
    }
  }
  return inv;
}

// Optional fields are left out when empty, and ReadInvite takes a missing field as its default, so
// the invite reads back the same.
std::string WriteInvite(const Invite& inv) {
  base::JsonWriter w;
  w.BeginObject().Field("v", inv.v).Field("room_id", inv.room_id);
  if (!inv.room_name.empty()) w.Field("room_name", inv.room_name);
  w.Field("inviter_fp", inv.inviter_fp);
  if (!inv.invite_secret.empty()) w.Field("invite_secret", inv.invite_secret);
  if (!inv.relay.empty()) w.Field("relay", inv.relay);
  if (!inv.hints.empty()) {
    w.Key("hints").BeginArray();
    for (const InviteHint& h : inv.hints) {
      w.BeginObject().Field("host", h.host).Field("port", h.port).EndObject();
    }
    w.EndArray();
  }
  w.Field("expires", inv.expires).EndObject();
  return w.Take();
}

int64_t NowSeconds(const InviteReadOptions& o) {
  // A time given in the options replaces the clock; 0 means that none was given.
  if (o.now_s != 0) return o.now_s;
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool IsZeroWidth(char32_t r) { return (r >= 0x200B && r <= 0x200F) || r == 0x2060 || r == 0xFEFF; }

std::string StripZeroWidth(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const base::DecodedRune d = base::DecodeRune(text);
    // A size of 0 counts as one byte, so the loop moves on whatever the input is.
    const size_t n = d.size == 0 ? 1 : d.size;
    if (!IsZeroWidth(d.rune)) out.append(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

bool AllSpace(std::string_view s) { return base::TrimSpace(s).empty(); }

// Decoded first byte of a JSON text: "{" or white space.
bool MayStartJSON(char c) { return c == 'e' || c == 'I' || c == 'C' || c == 'D'; }

std::optional<OldInviteCode> ReadOldJSON(std::string_view json) {
  const std::string_view t = base::TrimSpace(json);
  // Cheap test before the parser runs, since ParseOldInviteCode calls this for many offsets of one
  // text.
  if (t.empty() || t.front() != '{' || t.back() != '}') return std::nullopt;
  auto j = base::ParseJson(t);
  if (!j || !j->is_object()) return std::nullopt;
  OldInviteCode c;
  if (!ReadString(*j, "relay", c.relay) || !ReadString(*j, "room", c.room) ||
      !ReadString(*j, "invite", c.invite) || !ReadString(*j, "name", c.name)) {
    return std::nullopt;
  }
  // These three are required; the name may be missing.
  if (c.relay.empty() || c.room.empty() || c.invite.empty()) return std::nullopt;
  return c;
}

}  // namespace

// Takes both cases of hex digits. DecodeInviteBody lowers them before it validates.
bool IsFingerprint(std::string_view fp) {
  return fp.size() == 64 && std::all_of(fp.begin(), fp.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string FormatLocalMinute(int64_t unix_s) {
  const time_t t = static_cast<time_t>(unix_s);
  struct tm local {};
  // A time that cannot be broken down is shown as plain seconds.
  if (::localtime_r(&t, &local) == nullptr) return std::to_string(unix_s);
  char buf[64];
  const size_t n = ::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M", &local);
  return std::string(buf, n);
}

// Runs both before encoding and after decoding, so the two sides accept the same invites. It looks
// at no clock: expires only has to be positive here.
Result<> ValidateInvite(const Invite& inv) {
  if (inv.v != kInviteFormat) {
    return base::MakeError(base::kInvalidArgument, "версия приглашения {} не поддерживается",
                           inv.v);
  }
  if (inv.room_id.empty()) return base::MakeError(base::kInvalidArgument, "приглашение без комнаты");
  if (inv.invite_secret.empty()) {
    return base::MakeError(base::kInvalidArgument, "приглашение без секрета");
  }
  // The fingerprint may be missing only if there is a relay and there are no hints. Without a
  // relay, or with addresses in the network, it is required.
  const bool fp = IsFingerprint(inv.inviter_fp);
  if (inv.relay.empty() && !fp) {
    return base::MakeError(base::kInvalidArgument,
                           "приглашение для локальной сети без отпечатка приглашающего");
  }
  if (!inv.hints.empty() && !fp) {
    return base::MakeError(base::kInvalidArgument,
                           "в приглашении с адресами в сети нет отпечатка приглашающего");
  }
  if (inv.expires <= 0) {
    return base::MakeError(base::kInvalidArgument, "приглашение без срока действия");
  }
  for (const InviteHint& h : inv.hints) {
    if (base::TrimSpace(h.host).empty()) {
      return base::MakeError(base::kInvalidArgument, "адрес в приглашении пустой");
    }
    // port is an int64, so a value such as 70000 arrives here unchanged and is refused instead of
    // wrapping round.
    if (h.port < 1 || h.port > 65535) {
      return base::MakeError(base::kInvalidArgument, "порт {} в приглашении вне диапазона",
                             h.port);
    }
  }
  return Ok();
}

Result<std::string> EncodeInvite(Invite inv) {
  // The invite is taken by value, so filling in the version does not touch the caller's object.
  if (inv.v == 0) inv.v = kInviteFormat;
  QUOREL_RETURN_IF_ERROR(ValidateInvite(inv));
  std::string code = std::string(kInvitePrefix) + EncodeBase64URL(WriteInvite(inv));
  // The limit includes the prefix, as it does in DecodeInvite, so a code made here is not too long
  // to be read.
  if (code.size() > kMaxInviteLen) {
    return base::MakeError(base::kInvalidArgument,
                           "приглашение слишком длинное ({} символов, предел {})", code.size(),
                           kMaxInviteLen);
  }
  return code;
}

Result<Invite> DecodeInviteBody(std::string_view body, int64_t now_s) {
  auto json = DecodeRawURL(body);
  // "=" is not in the alphabet, so padded text fails the first decoder and gets a second try. If
  // both fail, the error of the padded one is reported.
  if (!json) json = DecodePaddedURL(body);
  if (!json) return Corrupt(json.error());
  auto inv = ReadInvite(*json);
  if (!inv) return Corrupt(inv.error());
  // Tested before ValidateInvite so that an invite of another version gets a message naming the
  // supported one.
  if (inv->v != kInviteFormat) {
    return base::MakeError(base::kInvalidArgument,
                           "приглашение версии {}: этот quorel её не читает (поддерживается {})",
                           inv->v, kInviteFormat);
  }
  // Brings fingerprints to one spelling, so later comparisons need not care about case.
  inv->inviter_fp = base::ToLowerAscii(inv->inviter_fp);
  QUOREL_RETURN_IF_ERROR(ValidateInvite(*inv));
  // The expiry second itself is already too late: with expires at 1000, a now_s of 999 passes and
  // 1000 fails.
  if (now_s >= inv->expires) {
    return base::MakeError(base::kInvalidArgument, "срок приглашения истёк {} — попросите новое",
                           FormatLocalMinute(inv->expires));
  }
  return inv;
}

Result<Invite> DecodeInvite(std::string_view text, int64_t now_s) {
  const std::string_view t = base::TrimSpace(text);
  if (!t.starts_with(kInvitePrefix)) {
    return base::MakeError(base::kInvalidArgument, "не приглашение quorel: нет префикса {}",
                           kInvitePrefix);
  }
  if (t.size() > kMaxInviteLen) {
    return base::MakeError(base::kInvalidArgument,
                           "приглашение слишком длинное ({} символов, предел {})", t.size(),
                           kMaxInviteLen);
  }
  return DecodeInviteBody(t.substr(kInvitePrefix.size()), now_s);
}

bool RelaySyntaxOK(std::string_view relay) {
  const std::string url = base::ToLowerAscii(base::TrimSpace(relay));
  std::string_view rest;
  if (url.starts_with("wss://")) {
    rest = std::string_view(url).substr(6);
  } else if (url.starts_with("ws://")) {
    rest = std::string_view(url).substr(5);
  } else {
    return false;
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority.substr(authority.rfind('@') == std::string_view::npos
                                               ? 0
                                               : authority.rfind('@') + 1);
  // A bracketed host holds colons of its own, so it is tested before the cut at ":". "[::1]" has
  // "]" at 4 and passes, "[]" has it at 1 and fails.
  if (host.starts_with('[')) return host.find(']') > 1 && host.find(']') != std::string_view::npos;
  host = host.substr(0, host.find(':'));
  return !host.empty();
}

std::optional<OldInviteCode> DecodeOldInviteCode(std::string_view candidate) {
  // The candidate must be a code from end to end; one stray character makes this fail.
  auto json = DecodeRawURL(candidate);
  if (!json) return std::nullopt;
  return ReadOldJSON(*json);
}

Result<OldInviteCode> ParseOldInviteCode(std::string_view text, const InviteReadOptions& options) {
  if (text.size() > kMaxInviteText) {
    return base::MakeError(base::kInvalidArgument, "текст приглашения слишком длинный");
  }
  // Text that is nothing but a code needs no search.
  if (auto whole = DecodeOldInviteCode(base::TrimSpace(text))) return *whole;

  struct Run {
    size_t start, len;
  };
  std::vector<Run> runs;
  for (size_t i = 0; i < text.size();) {
    if (!CodeChar(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && CodeChar(text[j])) ++j;
    // Shorter runs are dropped; the offset loop below needs 16 characters as well.
    if (j - i >= 16) runs.push_back({i, j - i});
    i = j;
  }
  // The longest run is the likeliest to hold a code, so it goes first. The stable sort leaves runs
  // of equal length in text order.
  std::stable_sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.len > b.len; });

  size_t full_checks = 0;
  for (const Run& run : runs) {
    const std::string_view r = text.substr(run.start, run.len);
    // The suffix from offset o decodes to the bytes of the whole run from
    // o mod 4, cut at 3 * (o / 4): each alignment is decoded once.
    std::array<std::optional<std::string>, 4> decoded;
    for (size_t a = 0; a < 4 && a < r.size(); ++a) {
      // A run holds only alphabet characters, so this fails just when the rest has a length of 1
      // modulo 4. Every later offset of that alignment has the same remainder, so skipping them
      // all loses nothing.
      if (auto d = DecodeRawURL(r.substr(a))) decoded[a] = std::move(d).value();
    }
    for (size_t off = 0; off + 16 <= r.size(); ++off) {
      // "{" is 0x7B, whose top six bits are 30, the letter 'e'. The other letters stand for a
      // space, tab or line break in the same way.
      if (!MayStartJSON(r[off])) continue;
      const size_t a = off % 4;
      if (!decoded[a]) continue;
      // Four characters make three bytes: offset 9 has alignment 1 and starts at byte (9 - 1) / 4
      // * 3 = 6.
      const size_t skip = (off - a) / 4 * 3;
      if (skip >= decoded[a]->size()) continue;
      auto code = ReadOldJSON(std::string_view(*decoded[a]).substr(skip));
      // The syntax test comes first, so a malformed relay does not use up one of the counted
      // checks.
      if (!code || !RelaySyntaxOK(code->relay)) continue;
      if (!options.check_relay) return *code;
      // Limits how often the caller's check_relay runs for one text. At the limit the whole search
      // ends with the same message as when nothing is found.
      if (full_checks >= kMaxRelayChecks) {
        return base::MakeError(base::kInvalidArgument, "В этом тексте нет кода приглашения");
      }
      ++full_checks;
      if (options.check_relay(code->relay)) return *code;
    }
  }
  return base::MakeError(base::kInvalidArgument, "В этом тексте нет кода приглашения");
}

Result<Invite> InviteFromInput(std::string_view input, const InviteReadOptions& options) {
  // Invisible characters picked up in copying would break a run of code characters, so they go
  // before any search.
  const std::string cleaned = StripZeroWidth(input);
  const std::string_view text = base::TrimSpace(cleaned);
  const int64_t now = NowSeconds(options);

  if (const size_t at = text.find(kInvitePrefix); at != std::string_view::npos) {
    // The code ends at the first character outside the alphabet, so a full stop or a space after
    // it is not taken along.
    size_t end = at + kInvitePrefix.size();
    while (end < text.size() && CodeChar(text[end])) ++end;
    auto inv = DecodeInvite(text.substr(at, end - at), now);
    if (inv) return inv;
    // If the code is the whole input, its own error, such as an expired invite, is the useful
    // answer. With other text around it the search goes on.
    if (at == 0 && AllSpace(text.substr(end))) return inv;
  }
  // Only success counts here. The error is dropped, because ordinary text and old codes fail this
  // step too.
  if (auto bare = DecodeInviteBody(text, now)) return bare;
  QUOREL_ASSIGN_OR_RETURN(OldInviteCode old, ParseOldInviteCode(text, options));
  // An old code carries just relay, room, secret and name. The fingerprint, hints and expiry keep
  // their defaults, and ValidateInvite is not run on the result.
  Invite inv;
  inv.v = kInviteFormat;
  inv.room_id = std::move(old.room);
  inv.room_name = std::move(old.name);
  inv.invite_secret = std::move(old.invite);
  inv.relay = std::move(old.relay);
  return inv;
}

}  // namespace quorel::teamchat
