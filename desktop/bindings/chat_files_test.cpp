/*
 * Feeds DecodeChatFiles lists of attachment records and checks both ways a file can travel: cut
 * out of the call's body by the sizes, or as base64 text inside its own record. The first test
 * follows good input through both ways; the second pins the exact error text for sizes that do not
 * add up and for records of the wrong shape.
 */
#include "desktop/bindings/chat_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorel::desktop {
namespace {

using nlohmann::json;

// The view points into the string and copies nothing, so the string must outlive the call that
// reads it; the tests keep theirs in a named variable.
CallArgs::ByteView View(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ChatFilesTest, FilesOfTheBodyAreCutByTheirSizes) {
  // The length 6 is given because the literal holds a NUL, where the string would otherwise end.
  // The five Cyrillic letters take two bytes each in UTF-8, so the body is 16 bytes and the last
  // record's size is 10.
  const std::string body = std::string("\x89PNG\0\xff", 6) + "текст";
  base::Result<std::vector<app::FileInfo>> files = DecodeChatFiles(
      json::array({{{"name", "a.png"}, {"type", "image/png"}, {"size", 6}},
                   {{"name", ""}, {"type", ""}, {"size", 0}},
                   {{"name", "t.txt"}, {"type", "text/plain"}, {"size", body.size() - 6}}}),
      View(body));
  ASSERT_TRUE(files.has_value()) << files.error().What();
  // The blank record between the two files takes 0 bytes of the body and is dropped, so the text
  // file still starts at byte 6 and becomes entry 1.
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].name, "a.png");
  EXPECT_EQ((*files)[0].type, "image/png");
  EXPECT_EQ((*files)[0].bytes, std::string("\x89PNG\0\xff", 6));
  EXPECT_EQ((*files)[1].name, "t.txt");
  EXPECT_EQ((*files)[1].bytes, "текст");
  EXPECT_TRUE((*files)[1].data.empty());

  // Without a body the records carry their base64.
  files = DecodeChatFiles(
      json::array(
          {{{"name", "t.txt"}, {"type", "text/plain"}, {"data", "data:text/plain;base64,eA=="}},
           {{"name", " "}, {"data", ""}}}),
      std::nullopt);
  ASSERT_TRUE(files.has_value()) << files.error().What();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].data, "data:text/plain;base64,eA==");
  EXPECT_FALSE((*files)[0].bytes.has_value());
  EXPECT_TRUE(DecodeChatFiles(nullptr, std::nullopt)->empty());
}

TEST(ChatFilesTest, RecordsThatDoNotFitTheBodyAreRefused) {
  const std::string body = "abcdef";
  struct Case {
    json records;
    std::string error;
  };
  // The total must be exactly 6: 5 falls short, 4 + 4 = 8 goes over, and null counts as no
  // records, hence 0. With a body present a missing size is refused like a negative or textual
  // one, even when the record has data.
  const Case cases[] = {
      {json::array({{{"name", "a"}, {"size", 5}}}),
       "files: the attachments' sizes (5 bytes) do not match the call's body (6 bytes)"},
      {json::array({{{"name", "a"}, {"size", 4}}, {{"name", "b"}, {"size", 4}}}),
       "files: the attachments' sizes (8 bytes) do not match the call's body (6 bytes)"},
      {nullptr, "files: the attachments' sizes (0 bytes) do not match the call's body (6 bytes)"},
      {json::array({{{"name", "a"}, {"size", -1}}}),
       "files: an attachment's size must be a whole number of bytes"},
      {json::array({{{"name", "a"}, {"data", "eA=="}}}),
       "files: an attachment's size must be a whole number of bytes"},
      {json::array({{{"name", "a"}, {"size", "6"}}}),
       "files: an attachment's size must be a whole number of bytes"},
      {json::object(), "files: the attachments must be a list of records"},
      {json::array({"a"}), "files: an attachment must be a record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records.dump());
    base::Result<std::vector<app::FileInfo>> files = DecodeChatFiles(c.records, View(body));
    ASSERT_FALSE(files.has_value());
    EXPECT_EQ(files.error().What(), c.error);
  }
}

}  // namespace
}  // namespace quorel::desktop
