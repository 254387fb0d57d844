/*
 * Pins the JSON form of the records from both directions. Records built in code are encoded and
 * compared with exact text, and JSON text is decoded and checked for values, tolerance of foreign
 * keys and clear errors. The round trip joins both halves through FromJson and ToJson, because a
 * null list that came back as an empty one would change the bytes a signature is checked over.
 * Table cases run under SCOPED_TRACE, so a failure names its row.
 */
#include "internal/teamproto/records.h"

#include <string>

#include <gtest/gtest.h>

namespace quorel::teamproto {
namespace {

// A default policy still writes its four keys, so this text turns up inside a bare room and even
// inside a client message that sets nothing but its type.
constexpr std::string_view kPolicyJson =
    R"({"assistant_read":"","assistant_draft":false,"assistant_auto_send":false,"retention":""})";

TEST(RecordsTest, GoldenEncodings) {
  RoomEvent bare;
  RoomEvent with_empty_payloads;
  // Engages the optional with an empty vector. This is the sole difference from the bare event,
  // and it turns "payloads":null into "payloads":[].
  with_empty_payloads.payloads.emplace();
  RoomEvent file;
  file.id = "0123456789abcdef";
  file.room_id = "r";
  file.seq = 7;
  file.kind = "file";
  file.author_user_id = "u";
  file.mentions = {"a", "b"};
  file.remove = true;
  file.file_name = "x.txt";
  file.file_size = 10;
  file.body = "hi";
  // One payload covers three states of a byte field: "E" is byte 0x45 and encodes as "RQ==",
  // nullopt becomes null, and an engaged empty string becomes "".
  file.payloads = std::vector<EncryptedConv>{EncryptedConv{
      .to = "v", .alg = std::string(kSealAlg), .ep = "E", .n = std::nullopt, .ct = ""}};
  file.sig = "S";
  file.created_at = 1700000000000;
  HeldKey held;
  held.user_id = "h";
  held.no_key = true;
  file.held_keys = {held};
  ClientMsg sync;
  sync.type = "sync";
  ServerMsg ok;
  ok.type = "ok";
  Member member;
  member.user_id = "u";
  member.identity_pub = "K";
  member.role = "owner";
  Watermark mark;
  mark.user_id = "u";

  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // Comparison is on the whole text, so a reordered key, an added space or a zero value written
  // where it should be omitted fails the row. In the held key, for instance, the empty profile and
  // fp and the false rejected leave no trace.
  const Case cases[] = {
      {"bare event", ToJson(bare),
       R"({"id":"","room_id":"","seq":0,"kind":"","author_user_id":"","payloads":null,"sig":null,"created_at":0})"},
      {"empty payloads", ToJson(with_empty_payloads),
       R"({"id":"","room_id":"","seq":0,"kind":"","author_user_id":"","payloads":[],"sig":null,"created_at":0})"},
      {"full event", ToJson(file),
       R"({"id":"0123456789abcdef","room_id":"r","seq":7,"kind":"file","author_user_id":"u",)"
       R"("mentions":["a","b"],"remove":true,"file_name":"x.txt","file_size":10,"body":"aGk=",)"
       R"("payloads":[{"to":"v","alg":"pairwise-x25519-aesgcm","ep":"RQ==","n":null,"ct":""}],)"
       R"("sig":"Uw==","created_at":1700000000000,"held_keys":[{"user_id":"h","no_key":true}]})"},
      {"bare room", ToJson(Room{}),
       std::string(R"({"id":"","name":"","relay_url":"","created_at":0,"policy":)") +
           std::string(kPolicyJson) + R"(,"members":null,"last_seq":0})"},
      {"client msg without proto", ToJson(sync),
       std::string(R"({"type":"sync","policy":)") + std::string(kPolicyJson) + "}"},
      {"server msg without event", ToJson(ok), R"({"type":"ok"})"},
      {"member", ToJson(member),
       R"({"user_id":"u","identity_pub":"Sw==","x25519_pub":null,"role":"owner","status":"","profile":""})"},
      {"watermark", ToJson(mark), R"({"user_id":"u","delivered_seq":0,"read_seq":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(RecordsTest, RoundTripKeepsNullApartFromEmpty) {
  for (std::string_view text : {
           R"({"id":"e","payloads":[],"sig":""})",
           R"({"id":"e","payloads":null,"sig":null})",
           R"({"id":"e"})",
       }) {
    SCOPED_TRACE(text);
    auto first = FromJson<RoomEvent>(text);
    ASSERT_TRUE(first.has_value()) << first.error().What();
    auto again = FromJson<RoomEvent>(ToJson(*first));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *first);
  }
  // The loop above would also pass if the reader turned [] into null, since both decodes would
  // then agree. These checks look at the first decode itself: [] must give an engaged list, and a
  // missing key must give nullopt.
  auto empty = FromJson<RoomEvent>(R"({"payloads":[]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->payloads.has_value());
  auto absent = FromJson<RoomEvent>(R"({"seq":3})");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->payloads.has_value());
  EXPECT_EQ(absent->seq, 3);
}

TEST(RecordsTest, ReaderTakesAnyOrderAndIgnoresUnknownKeys) {
  // The unknown keys sit at both levels, one with a nested value and one inside the event, and
  // "type" comes after the event it describes, so the reader can't depend on having seen it first.
  auto ev = FromJson<ServerMsg>(
      R"({"extra":{"deep":[1,2]},"event":{"kind":"text","id":"x","zzz":1},"type":"event","seq":5})");
  ASSERT_TRUE(ev.has_value()) << ev.error().What();
  EXPECT_EQ(ev->type, "event");
  EXPECT_EQ(ev->seq, 5);
  ASSERT_TRUE(ev->event.has_value());
  EXPECT_EQ(ev->event->kind, "text");
}

TEST(RecordsTest, BadFieldsAreClearErrors) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // The unsigned value is 2^64-1, a whole number but above the int64 limit of 2^63-1. The bad "ep"
  // sits inside a payload, and the error must name that inner key. The last two rows fail outside
  // the fields: one is valid JSON of the wrong top-level type, the other fails in ParseJson before
  // Read runs.
  const Case cases[] = {
      {R"({"seq":1.5})", "\"seq\""},
      {R"({"seq":"1"})", "\"seq\""},
      {R"({"seq":18446744073709551615})", "\"seq\""},
      {R"({"sig":"not base64!"})", "\"sig\""},
      {R"({"sig":12})", "\"sig\""},
      {R"({"remove":"yes"})", "\"remove\""},
      {R"({"mentions":[1]})", "\"mentions\""},
      {R"({"payloads":{}})", "\"payloads\""},
      {R"({"payloads":[{"ep":"%%%"}]})", "\"ep\""},
      {R"([])", "объект"},
      {R"({"id":)", "invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = FromJson<RoomEvent>(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().What().find(c.want), std::string::npos) << r.error().What();
  }
}

TEST(RecordsTest, EscapingOfTextFields) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Byte 0xff is not valid UTF-8 and must come out as the escaped replacement character, while
  // 0x7f and Cyrillic text pass unescaped. The literal with 0xff is split in two because a
  // following b would be read as another digit of the hex escape. The control bytes are given with
  // a length of 2.
  const Case cases[] = {
      {"<a>&b", R"(\u003ca\u003e\u0026b)"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"(\u2028|\u2029)"},
      {"\"\\", R"(\"\\)"},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {std::string("\x01\x1f", 2), R"(\u0001\u001f)"},
      {"\x7f", "\x7f"},
      {"a\xff"
       "b",
       R"(a\ufffdb)"},
      {"привет", "привет"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    RoomEvent e;
    e.file_name = c.in;
    std::string json = ToJson(e);
    EXPECT_NE(json.find("\"file_name\":\"" + c.want + "\""), std::string::npos) << json;
  }
}

}  // namespace
}  // namespace quorel::teamproto
