#include "desktop/bridge/call_json.h"

#include <gtest/gtest.h>

#include <string>

namespace quorel::desktop {
namespace {

using nlohmann::json;

// The same text small and padded past the in-place size: both read as
// nlohmann reads it, down to the kind of each number.
TEST(CallJsonTest, LargeBodiesReadAsNlohmannReadsThem) {
  const char* cases[] = {
      R"([{"data":"UEsDBA==","name":"а.docx"}])",
      R"([1,-1,0,18446744073709551615,9223372036854775807,-9223372036854775808])",
      R"({"minus zero":-0})",  // a zero either way; its kind is not kept
      R"([1.5,-2e3,1E-2,1.0])",
      R"([18446744073709551616,-99999999999999999999])",
      R"(["\u0430\"\\\/\b\f\n\r\t","\ud83d\ude00","<&>"])",
      R"({"a":1,"a":2,"b":[[],{}],"c":null,"d":true,"e":false})",
      R"("just text")",
      R"(null)",
      R"(true)",
      R"(-12)",
      R"(2.5)",
      R"(["ends in a quote\"","\\",{"k\u00e9y":[null,false]}])",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const json want = json::parse(text);
    const std::string padded = std::string(kInPlaceJsonFrom, ' ') + text + "\n";
    for (const std::string& body : {std::string(text), padded}) {
      const json got = ParseCallJson(CallBody::Of(body));
      ASSERT_FALSE(got.is_discarded());
      EXPECT_EQ(got.dump(), want.dump());
      if (want.is_array()) {
        for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i].type(), want[i].type()) << i;
      }
    }
  }
}

TEST(CallJsonTest, BrokenBodiesAreRefusedWhateverTheirSize) {
  const std::string cases[] = {
      "{not json",
      "[1,]",
      "[\"\xff\"]",       // not UTF-8
      "[\"a\x01\"]",      // a control character in a string
      "[1] [2]",          // two documents
      "\"a\" \"b\"",
      "true false",
      "nulll",
      "",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(ParseCallJson(CallBody::Of(text)).is_discarded());
    EXPECT_TRUE(ParseCallJson(CallBody::Of(std::string(kInPlaceJsonFrom, ' ') + text)).is_discarded());
  }
  // A large body nested past a thousand levels is refused, not walked.
  const std::string deep = std::string(size_t{1} << 20, '[') + std::string(size_t{1} << 20, ']');
  EXPECT_TRUE(ParseCallJson(CallBody::Of(deep)).is_discarded());
}

// Numbers by kind ("u:1", "i:-1", "f:1.5"), so that two values compare
// equal only when every member has the same kind too.
std::string Typed(const json& v) {
  switch (v.type()) {
    case json::value_t::discarded:
      return "refused";
    case json::value_t::number_unsigned:
      return "u:" + v.dump();
    case json::value_t::number_integer:
      return "i:" + v.dump();
    case json::value_t::number_float:
      return "f:" + v.dump();
    case json::value_t::array: {
      std::string out = "[";
      for (const json& item : v) out += Typed(item) + ",";
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "{";
      for (auto it = v.begin(); it != v.end(); ++it) {
        out += json(it.key()).dump() + ":" + Typed(*it) + ",";
      }
      return out + "}";
    }
    default:
      return v.dump();
  }
}

// Every body reads the same whichever reader its size picks, or is refused
// by both: the text as it is, and padded past the in-place size with white
// space after it and (but for a text that starts with a byte-order mark,
// which stands only at the start) before it.
TEST(CallJsonTest, BothReadersGiveTheSameValueOrTheSameRefusal) {
  const std::string bom = "\xEF\xBB\xBF";
  auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  auto nested_objects = [](size_t levels) {
    std::string text;
    for (size_t i = 0; i < levels; ++i) text += R"({"a":)";
    return text + "1" + std::string(levels, '}');
  };
  auto repeat = [](const std::string& piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string text;
    std::string want;  // Typed() of the value
  };
  const Case cases[] = {
      {"true \n", "true"},
      {"false\t\t\t", "false"},
      {"true\r\n   ", "true"},
      {"null   \n", "null"},
      {"-12      ", "i:-12"},
      {"7 ", "u:7"},
      {"2.5  \r\n", "f:2.5"},
      {"\"text\"     ", R"("text")"},
      {"tru ", "refused"},
      {bom + R"([1,"a"])", R"([u:1,"a",])"},
      {bom + "true", "true"},
      {bom + R"("x")", R"("x")"},
      {bom + R"({"k":-1})", R"({"k":i:-1,})"},
      {bom, "refused"},
      {bom + bom + "[1]", "refused"},
      {"\xEF\xBB[1]", "refused"},
      {" " + bom + "[1]", "refused"},
      {"[" + bom + "1]", "refused"},
      {"[-0]", "[i:0,]"},
      {"[0,-1,1]", "[u:0,i:-1,u:1,]"},
      // More digits than a double holds, read to the nearest double.
      {"[0.406735834775951158347759511616]", "[f:0.40673583477595115,]"},
      {"[0.1234567890123456789012,-1.0000000000000000000001]", "[f:0.12345678901234568,f:-1.0,]"},
      {R"(["\ud83d\ude00"])", "[\"\xF0\x9F\x98\x80\",]"},
      {R"(["\ud800"])", "refused"},
      {R"(["\udc00"])", "refused"},
      {R"(["\ud800\u0041"])", "refused"},
      {R"(["\u0000"])", std::string("[\"\\u0000\",]")},
      {std::string("[1]\0[2]", 7), "refused"},
      {std::string("true\0", 5), "refused"},
      {std::string("[\"a\0\"]", 6), "refused"},
      {nested(1024), std::string(1023, '[') + "[]" + repeat(",]", 1023)},
      {nested(1025), "refused"},
      {nested_objects(1025), "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    ASSERT_LT(c.text.size() + 1, kInPlaceJsonFrom);
    const std::string pad(kInPlaceJsonFrom, ' ');
    EXPECT_EQ(Typed(ParseCallJson(CallBody::Of(c.text))), c.want) << "small";
    EXPECT_EQ(Typed(ParseCallJson(CallBody::Of(c.text + pad))), c.want) << "white space after";
    if (!c.text.starts_with(bom)) {
      EXPECT_EQ(Typed(ParseCallJson(CallBody::Of(pad + c.text))), c.want) << "white space before";
    }
  }
}

// A long string argument comes through whole, bytes at the end of the
// body included.
TEST(CallJsonTest, LongStringsComeThroughWhole) {
  std::string data(size_t{3} << 20, 'A');
  for (size_t i = 0; i < data.size(); i += 4097) data[i] = static_cast<char>('a' + i % 26);
  const json got = ParseCallJson(CallBody::Of(R"([{"data":")" + data + R"("}])"));
  ASSERT_TRUE(got.is_array());
  EXPECT_EQ(got[0]["data"].get_ref<const std::string&>(), data);
}

}  // namespace
}  // namespace quorel::desktop
