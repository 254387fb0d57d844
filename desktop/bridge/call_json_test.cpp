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
