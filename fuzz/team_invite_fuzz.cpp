// Invitations to a team-chat room as a user pastes them: whatever is found in
// the text is whole (a current code passes every check and writes a code that
// reads back to the same invitation; an older one has its three parts), and
// invitations built from the input read back from their codes unchanged or
// are refused when written.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/teamchat/invite_code.h"

namespace {

namespace tc = quorel::teamchat;
using quorel::fuzz::Check;

constexpr int64_t kNow = 1'780'000'000;

// A found invitation of the current format passes every check, is not
// expired and reads back from the code it writes.
void CheckCurrent(const tc::Invite& inv) {
  Check(tc::ValidateInvite(inv).has_value());
  Check(inv.expires > kNow);
  Check(inv.inviter_fp == quorel::base::ToLowerAscii(inv.inviter_fp));
  // Writing may refuse a code that grows past the limit (the writer escapes
  // more than a pasted code may have); it refuses nothing else.
  auto code = tc::EncodeInvite(inv);
  if (!code) return;
  Check(code->size() <= tc::kMaxInviteLen);
  auto back = tc::DecodeInvite(*code, kNow);
  Check(back.has_value() && *back == inv);
}

void CheckFound(std::string_view text) {
  std::vector<std::string> checked;
  tc::InviteReadOptions options{.now_s = kNow,
                                .check_relay = [&](std::string_view relay) -> quorel::base::Result<> {
                                  checked.emplace_back(relay);
                                  if (relay.find("bad") != std::string_view::npos) {
                                    return quorel::base::MakeError("refused relay");
                                  }
                                  return quorel::base::Ok();
                                }};
  auto found = tc::InviteFromInput(text, options);
  Check(checked.size() <= tc::kMaxRelayChecks);
  if (!found) return;
  if (found->expires != 0) {
    CheckCurrent(*found);
    return;
  }
  // The older format: its parts, and nothing of the current one.
  Check(found->v == tc::kInviteFormat);
  Check(!found->room_id.empty() && !found->invite_secret.empty() && !found->relay.empty());
  Check(found->inviter_fp.empty() && found->hints.empty());
}

// A code, or the text after its prefix, read on its own.
void CheckCode(std::string_view text) {
  if (auto code = tc::DecodeInvite(text, kNow)) CheckCurrent(*code);
  if (auto body = tc::DecodeInviteBody(text, kNow)) CheckCurrent(*body);
}

std::string Text(FuzzedDataProvider& in, size_t max) {
  return quorel::base::ToValidUtf8(in.ConsumeRandomLengthString(max));
}

void CheckBuilt(FuzzedDataProvider& in) {
  tc::Invite inv;
  inv.v = in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(-1, 2) : 1;
  inv.room_id = Text(in, 40);
  inv.room_name = Text(in, 60);
  if (in.ConsumeBool()) {
    static constexpr char kHex[] = "0123456789abcdefABCDEF";
    for (int i = 0; i < 64; ++i) inv.inviter_fp += kHex[in.ConsumeIntegralInRange(0, 21)];
  } else {
    inv.inviter_fp = Text(in, 70);
  }
  inv.invite_secret = Text(in, 40);
  inv.relay = Text(in, 40);
  const size_t hints = in.ConsumeIntegralInRange<size_t>(0, 3);
  for (size_t i = 0; i < hints; ++i) {
    tc::InviteHint h;
    h.host = Text(in, 20);
    h.port = in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(0, 65536)
                              : in.ConsumeIntegral<int64_t>();
    inv.hints.push_back(std::move(h));
  }
  inv.expires = in.ConsumeBool() ? kNow + in.ConsumeIntegralInRange<int64_t>(-10, 100'000)
                                 : in.ConsumeIntegral<int64_t>();

  tc::Invite want = inv;
  if (want.v == 0) want.v = tc::kInviteFormat;
  auto code = tc::EncodeInvite(inv);
  if (!code) return;
  Check(tc::ValidateInvite(want).has_value());
  Check(code->size() <= tc::kMaxInviteLen);
  want.inviter_fp = quorel::base::ToLowerAscii(want.inviter_fp);
  auto back = tc::DecodeInvite(*code, kNow);
  if (want.expires <= kNow) {
    Check(!back.has_value());
    return;
  }
  Check(back.has_value() && *back == want);
  // The same code pasted inside a message.
  auto pasted = tc::InviteFromInput("Вот код: " + *code + ", заходи", {.now_s = kNow});
  Check(pasted.has_value() && *pasted == want);
  // Any one character changed is refused or still a whole invitation.
  if (!in.remaining_bytes()) return;
  std::string damaged = *code;
  const size_t at = in.ConsumeIntegralInRange<size_t>(0, damaged.size() - 1);
  damaged[at] = static_cast<char>(in.ConsumeIntegral<uint8_t>());
  if (auto read = tc::DecodeInvite(damaged, kNow)) CheckCurrent(*read);

  // An invitation of the older format with the same parts.
  tc::OldInviteCode old{inv.relay, inv.room_id, inv.invite_secret, inv.room_name};
  if (old.relay.empty() || old.room.empty() || old.invite.empty()) return;
  quorel::base::JsonWriter w;
  w.BeginObject()
      .Field("relay", old.relay)
      .Field("room", old.room)
      .Field("invite", old.invite)
      .Field("name", old.name)
      .EndObject();
  std::string old_code = quorel::base::EncodeBase64(w.Take());
  while (!old_code.empty() && old_code.back() == '=') old_code.pop_back();
  for (char& c : old_code) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  auto decoded = tc::DecodeOldInviteCode(old_code);
  Check(decoded.has_value() && *decoded == old);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckFound(text);
  CheckCode(text);
  FuzzedDataProvider in(data, size);
  CheckBuilt(in);
  return 0;
}
