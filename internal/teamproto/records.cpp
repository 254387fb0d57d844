#include "internal/teamproto/records.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "internal/base/base64.h"

namespace quorel::teamproto {
namespace {

using base::JsonWriter;
using base::Ok;
using base::Result;

// ---- writing ----

void Bytes64(JsonWriter& w, std::string_view key, const Bytes& b) {
  w.Key(key);
  if (b.empty()) {
    w.Null();
  } else {
    w.String(base::EncodeBase64(b));
  }
}

void OptBytes(JsonWriter& w, std::string_view key, const std::optional<Bytes>& b) {
  w.Key(key);
  if (b.has_value()) {
    w.String(base::EncodeBase64(*b));
  } else {
    w.Null();
  }
}

void OmitBytes(JsonWriter& w, std::string_view key, const Bytes& b) {
  if (!b.empty()) w.Field(key, base::EncodeBase64(b));
}
void OmitText(JsonWriter& w, std::string_view key, const std::string& s) {
  if (!s.empty()) w.Field(key, s);
}
void OmitInt(JsonWriter& w, std::string_view key, int64_t v) {
  if (v != 0) w.Field(key, v);
}
void OmitBool(JsonWriter& w, std::string_view key, bool v) {
  if (v) w.Field(key, true);
}

void Write(JsonWriter& w, const std::string& s) { w.String(s); }

template <class T>
void List(JsonWriter& w, const std::vector<T>& items) {
  w.BeginArray();
  for (const T& item : items) Write(w, item);
  w.EndArray();
}
template <class T>
void OmitList(JsonWriter& w, std::string_view key, const std::vector<T>& items) {
  if (items.empty()) return;
  w.Key(key);
  List(w, items);
}
template <class T>
void OptList(JsonWriter& w, std::string_view key, const std::optional<std::vector<T>>& items) {
  w.Key(key);
  if (items.has_value()) {
    List(w, *items);
  } else {
    w.Null();
  }
}

// ---- reading ----

base::Error FieldError(std::string_view key, std::string_view what) {
  return base::MakeError(base::kInvalidArgument, "teamchat: поле \"{}\": {}", key, what);
}

const nlohmann::json* Member_(const nlohmann::json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<> GetText(const nlohmann::json& j, std::string_view key, std::string& out) {
  const nlohmann::json* v = Member_(j, key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return FieldError(key, "ожидается строка");
  out = v->get<std::string>();
  return Ok();
}

Result<> GetInt(const nlohmann::json& j, std::string_view key, int64_t& out) {
  const nlohmann::json* v = Member_(j, key);
  if (v == nullptr) return Ok();
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() &&
        v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return FieldError(key, "число вне диапазона");
    }
    out = v->get<int64_t>();
    return Ok();
  }
  return FieldError(key, "ожидается целое число");
}

Result<> GetBool(const nlohmann::json& j, std::string_view key, bool& out) {
  const nlohmann::json* v = Member_(j, key);
  if (v == nullptr) return Ok();
  if (!v->is_boolean()) return FieldError(key, "ожидается true или false");
  out = v->get<bool>();
  return Ok();
}

Result<> GetBytes(const nlohmann::json& j, std::string_view key, Bytes& out) {
  const nlohmann::json* v = Member_(j, key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return FieldError(key, "ожидается строка base64");
  auto decoded = base::DecodeBase64(v->get_ref<const std::string&>());
  if (!decoded) return FieldError(key, "неверный base64");
  out = std::move(decoded).value();
  return Ok();
}

// A byte field that keeps null apart from "".
Result<> GetOptBytes(const nlohmann::json& j, std::string_view key, std::optional<Bytes>& out) {
  out.reset();
  if (Member_(j, key) == nullptr) return Ok();
  Bytes b;
  QUOREL_RETURN_IF_ERROR(GetBytes(j, key, b));
  out = std::move(b);
  return Ok();
}

template <class T>
Result<> ReadItems(const nlohmann::json& v, std::string_view key, std::vector<T>& out) {
  if (!v.is_array()) return FieldError(key, "ожидается массив");
  std::vector<T> items;
  items.reserve(v.size());
  for (const nlohmann::json& item : v) {
    T one{};
    if constexpr (std::is_same_v<T, std::string>) {
      if (!item.is_string()) return FieldError(key, "ожидается массив строк");
      one = item.get<std::string>();
    } else {
      auto r = Read(item, one);
      if (!r)
        return base::Error::WithCause(
            fmt::format("teamchat: поле \"{}\": {}", key, r.error().What()), r.error());
    }
    items.push_back(std::move(one));
  }
  out = std::move(items);
  return Ok();
}

template <class T>
Result<> GetList(const nlohmann::json& j, std::string_view key, std::vector<T>& out) {
  out.clear();
  const nlohmann::json* v = Member_(j, key);
  if (v == nullptr) return Ok();
  return ReadItems(*v, key, out);
}

template <class T>
Result<> GetOptList(const nlohmann::json& j, std::string_view key,
                    std::optional<std::vector<T>>& out) {
  out.reset();
  const nlohmann::json* v = Member_(j, key);
  if (v == nullptr) return Ok();
  std::vector<T> items;
  QUOREL_RETURN_IF_ERROR(ReadItems(*v, key, items));
  out = std::move(items);
  return Ok();
}

template <class T>
Result<> GetRecord(const nlohmann::json& j, std::string_view key, T& out) {
  const nlohmann::json* v = Member_(j, key);
  if (v == nullptr) return Ok();
  auto r = Read(*v, out);
  if (!r)
    return base::Error::WithCause(fmt::format("teamchat: поле \"{}\": {}", key, r.error().What()),
                                  r.error());
  return Ok();
}

template <class T>
Result<> GetOptRecord(const nlohmann::json& j, std::string_view key, std::optional<T>& out) {
  out.reset();
  if (Member_(j, key) == nullptr) return Ok();
  T value{};
  QUOREL_RETURN_IF_ERROR(GetRecord(j, key, value));
  out = std::move(value);
  return Ok();
}

Result<> NeedObject(const nlohmann::json& j) {
  if (!j.is_object()) {
    return base::MakeError(base::kInvalidArgument, "teamchat: ожидается объект JSON");
  }
  return Ok();
}

}  // namespace

// ---- writers ----

void Write(JsonWriter& w, const EncryptedConv& v) {
  w.BeginObject().Field("to", v.to).Field("alg", v.alg);
  OptBytes(w, "ep", v.ep);
  OptBytes(w, "n", v.n);
  OptBytes(w, "ct", v.ct);
  w.EndObject();
}

void Write(JsonWriter& w, const HeldKey& v) {
  w.BeginObject().Field("user_id", v.user_id);
  OmitText(w, "profile", v.profile);
  OmitText(w, "fp", v.fp);
  OmitBool(w, "rejected", v.rejected);
  OmitBool(w, "no_key", v.no_key);
  w.EndObject();
}

void Write(JsonWriter& w, const std::vector<HeldKey>& v) { List(w, v); }

void Write(JsonWriter& w, const RoomEvent& v) {
  w.BeginObject()
      .Field("id", v.id)
      .Field("room_id", v.room_id)
      .Field("seq", v.seq)
      .Field("kind", v.kind)
      .Field("author_user_id", v.author_user_id);
  OmitText(w, "author_agent_id", v.author_agent_id);
  OmitText(w, "on_behalf_of_user_id", v.on_behalf_of_user_id);
  OmitText(w, "reply_to", v.reply_to);
  OmitList(w, "mentions", v.mentions);
  OmitText(w, "ref_event_id", v.ref_event_id);
  OmitBool(w, "remove", v.remove);
  OmitText(w, "outbox_id", v.outbox_id);
  OmitText(w, "file_id", v.file_id);
  OmitText(w, "file_name", v.file_name);
  OmitInt(w, "file_size", v.file_size);
  OmitText(w, "file_mime", v.file_mime);
  OmitInt(w, "file_chunks", v.file_chunks);
  OmitInt(w, "file_dur_ms", v.file_dur_ms);
  OmitBytes(w, "body", v.body);
  OptList(w, "payloads", v.payloads);
  OptBytes(w, "sig", v.sig);
  w.Field("created_at", v.created_at);
  OmitText(w, "status", v.status);
  OmitText(w, "path", v.path);
  OmitText(w, "key_state", v.key_state);
  OmitList(w, "held_keys", v.held_keys);
  OmitList(w, "skipped_keys", v.skipped_keys);
  OmitText(w, "fail_reason", v.fail_reason);
  w.EndObject();
}

void Write(JsonWriter& w, const RoomPolicy& v) {
  w.BeginObject()
      .Field("assistant_read", v.assistant_read)
      .Field("assistant_draft", v.assistant_draft)
      .Field("assistant_auto_send", v.assistant_auto_send)
      .Field("retention", v.retention)
      .EndObject();
}

void Write(JsonWriter& w, const Member& v) {
  w.BeginObject().Field("user_id", v.user_id);
  Bytes64(w, "identity_pub", v.identity_pub);
  Bytes64(w, "x25519_pub", v.x25519_pub);
  OmitBytes(w, "x25519_sig", v.x25519_sig);
  w.Field("role", v.role).Field("status", v.status).Field("profile", v.profile).EndObject();
}

void Write(JsonWriter& w, const Room& v) {
  w.BeginObject()
      .Field("id", v.id)
      .Field("name", v.name)
      .Field("relay_url", v.relay_url)
      .Field("created_at", v.created_at);
  w.Key("policy");
  Write(w, v.policy);
  OptList(w, "members", v.members);
  w.Field("last_seq", v.last_seq).EndObject();
}

void Write(JsonWriter& w, const Presence& v) {
  w.BeginObject().Field("user_id", v.user_id).Field("status", v.status).EndObject();
}

void Write(JsonWriter& w, const Watermark& v) {
  w.BeginObject()
      .Field("user_id", v.user_id)
      .Field("delivered_seq", v.delivered_seq)
      .Field("read_seq", v.read_seq)
      .EndObject();
}

void Write(JsonWriter& w, const ClientMsg& v) {
  w.BeginObject().Field("type", v.type);
  OmitText(w, "room_id", v.room_id);
  OmitText(w, "user_id", v.user_id);
  OmitBytes(w, "nonce", v.nonce);
  OmitBytes(w, "sig", v.sig);
  OmitBytes(w, "identity_pub", v.identity_pub);
  OmitBytes(w, "x25519_pub", v.x25519_pub);
  OmitBytes(w, "key_sig", v.key_sig);
  OmitInt(w, "proto", v.proto);
  OmitText(w, "profile", v.profile);
  OmitInt(w, "since_seq", v.since_seq);
  OmitInt(w, "last_read_seq", v.last_read_seq);
  OmitList(w, "events", v.events);
  OmitText(w, "status", v.status);
  OmitText(w, "name", v.name);
  w.Key("policy");
  Write(w, v.policy);
  OmitText(w, "invite_secret", v.invite_secret);
  OmitText(w, "target_user_id", v.target_user_id);
  w.EndObject();
}

void Write(JsonWriter& w, const ServerMsg& v) {
  w.BeginObject().Field("type", v.type);
  OmitText(w, "room_id", v.room_id);
  OmitText(w, "error", v.error);
  OmitInt(w, "seq", v.seq);
  OmitText(w, "event_id", v.event_id);
  if (v.event.has_value()) {
    w.Key("event");
    Write(w, *v.event);
  }
  OmitList(w, "events", v.events);
  OmitText(w, "user_id", v.user_id);
  OmitText(w, "status", v.status);
  OmitText(w, "invite", v.invite);
  if (v.room.has_value()) {
    w.Key("room");
    Write(w, *v.room);
  }
  OmitList(w, "members", v.members);
  OmitList(w, "presence", v.presence);
  OmitList(w, "watermarks", v.watermarks);
  w.EndObject();
}

// ---- readers ----

Result<> Read(const nlohmann::json& j, EncryptedConv& out) {
  QUOREL_RETURN_IF_ERROR(NeedObject(j));
  out = {};
  QUOREL_RETURN_IF_ERROR(GetText(j, "to", out.to));
  QUOREL_RETURN_IF_ERROR(GetText(j, "alg", out.alg));
  QUOREL_RETURN_IF_ERROR(GetOptBytes(j, "ep", out.ep));
  QUOREL_RETURN_IF_ERROR(GetOptBytes(j, "n", out.n));
  return GetOptBytes(j, "ct", out.ct);
}

Result<> Read(const nlohmann::json& j, HeldKey& out) {
  QUOREL_RETURN_IF_ERROR(NeedObject(j));
  out = {};
  QUOREL_RETURN_IF_ERROR(GetText(j, "user_id", out.user_id));
  QUOREL_RETURN_IF_ERROR(GetText(j, "profile", out.profile));
  QUOREL_RETURN_IF_ERROR(GetText(j, "fp", out.fp));
  QUOREL_RETURN_IF_ERROR(GetBool(j, "rejected", out.rejected));
  return GetBool(j, "no_key", out.no_key);
}

Result<> Read(const nlohmann::json& j, std::vector<HeldKey>& out) {
  out.clear();
  if (j.is_null()) return Ok();
  return ReadItems(j, "held_keys", out);
}

Result<> Read(const nlohmann::json& j, RoomEvent& out) {
  QUOREL_RETURN_IF_ERROR(NeedObject(j));
  out = {};
  QUOREL_RETURN_IF_ERROR(GetText(j, "id", out.id));
  QUOREL_RETURN_IF_ERROR(GetText(j, "room_id", out.room_id));
  QUOREL_RETURN_IF_ERROR(GetInt(j, "seq", out.seq));
  QUOREL_RETURN_IF_ERROR(GetText(j, "kind", out.kind));
  QUOREL_RETURN_IF_ERROR(GetText(j, "author_user_id", out.author_user_id));
  QUOREL_RETURN_IF_ERROR(GetText(j, "author_agent_id", out.author_agent_id));
  QUOREL_RETURN_IF_ERROR(GetText(j, "on_behalf_of_user_id", out.on_behalf_of_user_id));
  QUOREL_RETURN_IF_ERROR(GetText(j, "reply_to", out.reply_to));
  QUOREL_RETURN_IF_ERROR(GetList(j, "mentions", out.mentions));
  QUOREL_RETURN_IF_ERROR(GetText(j, "ref_event_id", out.ref_event_id));
  QUOREL_RETURN_IF_ERROR(GetBool(j, "remove", out.remove));
  QUOREL_RETURN_IF_ERROR(GetText(j, "outbox_id", out.outbox_id));
  QUOREL_RETURN_IF_ERROR(GetText(j, "file_id", out.file_id));
  QUOREL_RETURN_IF_ERROR(GetText(j, "file_name", out.file_name));
  QUOREL_RETURN_IF_ERROR(GetInt(j, "file_size", out.file_size));
  QUOREL_RETURN_IF_ERROR(GetText(j, "file_mime", out.file_mime));
  QUOREL_RETURN_IF_ERROR(GetInt(j, "file_chunks", out.file_chunks));
  QUOREL_RETURN_IF_ERROR(GetInt(j, "file_dur_ms", out.file_dur_ms));
  QUOREL_RETURN_IF_ERROR(GetBytes(j, "body", out.body));
  QUOREL_RETURN_IF_ERROR(GetOptList(j, "payloads", out.payloads));
  QUOREL_RETURN_IF_ERROR(GetOptBytes(j, "sig", out.sig));
  QUOREL_RETURN_IF_ERROR(GetInt(j, "created_at", out.created_at));
  QUOREL_RETURN_IF_ERROR(GetText(j, "status", out.status));
  QUOREL_RETURN_IF_ERROR(GetText(j, "path", out.path));
  QUOREL_RETURN_IF_ERROR(GetText(j, "key_state", out.key_state));
  QUOREL_RETURN_IF_ERROR(GetList(j, "held_keys", out.held_keys));
  QUOREL_RETURN_IF_ERROR(GetList(j, "skipped_keys", out.skipped_keys));
  return GetText(j, "fail_reason", out.fail_reason);
}

Result<> Read(const nlohmann::json& j, RoomPolicy& out) {
  QUOREL_RETURN_IF_ERROR(NeedObject(j));
  out = {};
  QUOREL_RETURN_IF_ERROR(GetText(j, "assistant_read", out.assistant_read));
  QUOREL_RETURN_IF_ERROR(GetBool(j, "assistant_draft", out.assistant_draft));
  QUOREL_RETURN_IF_ERROR(GetBool(j, "assistant_auto_send", out.assistant_auto_send));
  return GetText(j, "retention", out.retention);
}

Result<> Read(const nlohmann::json& j, Member& out) {
  QUOREL_RETURN_IF_ERROR(NeedObject(j));
  out = {};
  QUOREL_RETURN_IF_ERROR(GetText(j, "user_id", out.user_id));
  QUOREL_RETURN_IF_ERROR(GetBytes(j, "identity_pub", out.identity_pub));
  QUOREL_RETURN_IF_ERROR(GetBytes(j, "x25519_pub", out.x25519_pub));
  QUOREL_RETURN_IF_ERROR(GetBytes(j, "x25519_sig", out.x25519_sig));
  QUOREL_RETURN_IF_ERROR(GetText(j, "role", out.role));
  QUOREL_RETURN_IF_ERROR(GetText(j, "status", out.status));
  return GetText(j, "profile", out.profile);
}

Result<> Read(const nlohmann::json& j, Room& out) {
  QUOREL_RETURN_IF_ERROR(NeedObject(j));
  out = {};
  QUOREL_RETURN_IF_ERROR(GetText(j, "id", out.id));
  QUOREL_RETURN_IF_ERROR(GetText(j, "name", out.name));
  QUOREL_RETURN_IF_ERROR(GetText(j, "relay_url", out.relay_url));
  QUOREL_RETURN_IF_ERROR(GetInt(j, "created_at", out.created_at));
  QUOREL_RETURN_IF_ERROR(GetRecord(j, "policy", out.policy));
  QUOREL_RETURN_IF_ERROR(GetOptList(j, "members", out.members));
  return GetInt(j, "last_seq", out.last_seq);
}

Result<> Read(const nlohmann::json& j, Presence& out) {
  QUOREL_RETURN_IF_ERROR(NeedObject(j));
  out = {};
  QUOREL_RETURN_IF_ERROR(GetText(j, "user_id", out.user_id));
  return GetText(j, "status", out.status);
}

Result<> Read(const nlohmann::json& j, Watermark& out) {
  QUOREL_RETURN_IF_ERROR(NeedObject(j));
  out = {};
  QUOREL_RETURN_IF_ERROR(GetText(j, "user_id", out.user_id));
  QUOREL_RETURN_IF_ERROR(GetInt(j, "delivered_seq", out.delivered_seq));
  return GetInt(j, "read_seq", out.read_seq);
}

Result<> Read(const nlohmann::json& j, ClientMsg& out) {
  QUOREL_RETURN_IF_ERROR(NeedObject(j));
  out = {};
  QUOREL_RETURN_IF_ERROR(GetText(j, "type", out.type));
  QUOREL_RETURN_IF_ERROR(GetText(j, "room_id", out.room_id));
  QUOREL_RETURN_IF_ERROR(GetText(j, "user_id", out.user_id));
  QUOREL_RETURN_IF_ERROR(GetBytes(j, "nonce", out.nonce));
  QUOREL_RETURN_IF_ERROR(GetBytes(j, "sig", out.sig));
  QUOREL_RETURN_IF_ERROR(GetBytes(j, "identity_pub", out.identity_pub));
  QUOREL_RETURN_IF_ERROR(GetBytes(j, "x25519_pub", out.x25519_pub));
  QUOREL_RETURN_IF_ERROR(GetBytes(j, "key_sig", out.key_sig));
  QUOREL_RETURN_IF_ERROR(GetInt(j, "proto", out.proto));
  QUOREL_RETURN_IF_ERROR(GetText(j, "profile", out.profile));
  QUOREL_RETURN_IF_ERROR(GetInt(j, "since_seq", out.since_seq));
  QUOREL_RETURN_IF_ERROR(GetInt(j, "last_read_seq", out.last_read_seq));
  QUOREL_RETURN_IF_ERROR(GetList(j, "events", out.events));
  QUOREL_RETURN_IF_ERROR(GetText(j, "status", out.status));
  QUOREL_RETURN_IF_ERROR(GetText(j, "name", out.name));
  QUOREL_RETURN_IF_ERROR(GetRecord(j, "policy", out.policy));
  QUOREL_RETURN_IF_ERROR(GetText(j, "invite_secret", out.invite_secret));
  return GetText(j, "target_user_id", out.target_user_id);
}

Result<> Read(const nlohmann::json& j, ServerMsg& out) {
  QUOREL_RETURN_IF_ERROR(NeedObject(j));
  out = {};
  QUOREL_RETURN_IF_ERROR(GetText(j, "type", out.type));
  QUOREL_RETURN_IF_ERROR(GetText(j, "room_id", out.room_id));
  QUOREL_RETURN_IF_ERROR(GetText(j, "error", out.error));
  QUOREL_RETURN_IF_ERROR(GetInt(j, "seq", out.seq));
  QUOREL_RETURN_IF_ERROR(GetText(j, "event_id", out.event_id));
  QUOREL_RETURN_IF_ERROR(GetOptRecord(j, "event", out.event));
  QUOREL_RETURN_IF_ERROR(GetList(j, "events", out.events));
  QUOREL_RETURN_IF_ERROR(GetText(j, "user_id", out.user_id));
  QUOREL_RETURN_IF_ERROR(GetText(j, "status", out.status));
  QUOREL_RETURN_IF_ERROR(GetText(j, "invite", out.invite));
  QUOREL_RETURN_IF_ERROR(GetOptRecord(j, "room", out.room));
  QUOREL_RETURN_IF_ERROR(GetList(j, "members", out.members));
  QUOREL_RETURN_IF_ERROR(GetList(j, "presence", out.presence));
  return GetList(j, "watermarks", out.watermarks);
}

}  // namespace quorel::teamproto
