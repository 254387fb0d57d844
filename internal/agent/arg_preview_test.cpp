#include "internal/agent/arg_preview.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorel::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ArgPreviewTest, PicksTheTellingArgumentOfEachTool) {
  struct Case {
    std::string_view tool;
    std::string_view args;
    std::string_view want;
  };
  const Case cases[] = {
      {"read", R"({"path":"src/main.go","limit":20})", "src/main.go"},
      {"READ", R"({"path":"src/main.go"})", "src/main.go"},  // capitals use the same row
      {"read", R"({"path":"","file_path":"b.txt"})", "b.txt"},
      {"read", R"({"path":""})", R"({"path":""})"},  // nothing telling: the whole text
      {"bash", R"({"command":"ls  -la\n\t/tmp"})", "ls -la /tmp"},
      {"grep", R"({"query":"needle","path":"."})", "needle"},
      {"todo", R"({"id":42})", "42"},
      {"batch_fetch", R"({"urls":["https://a.example","https://b.example"]})",
       R"(["https://a.example","https://b.example"])"},
      {"some_mcp_tool", R"({"url":"https://x.example","text":"t"})", "https://x.example"},
      {"write", R"({"path":"docs/readme.md","content":"# Ti)", "docs/readme.md"},
      {"write", R"({"content":"x","path":"docs/rea)", "docs/rea"},  // cut off mid-value
      {"edit", R"({"path" : "a\"b.txt", )", "a\"b.txt"},
      {"read", "   ", ""},
      {"read", "not json at all", "not json at all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + std::string(c.args));
    EXPECT_EQ(TrimArgPreview(c.tool, c.args), c.want);
  }
}

TEST(ArgPreviewTest, LongPathsKeepTheirEndAndLongCommandsTheirStart) {
  const std::string path = "deep/" + std::string(300, 'p') + "/file.go";
  const std::string read = TrimArgPreview("read", R"({"path":")" + path + R"("})");
  EXPECT_EQ(read, "..." + path.substr(path.size() - 157));

  std::string command = "echo";
  for (int i = 0; i < 60; ++i) command += " word" + std::to_string(i);
  const std::string bash = TrimArgPreview("bash", R"({"command":")" + command + R"("})");
  EXPECT_EQ(bash, command.substr(0, 157) + "...");

  // Characters, not bytes: 200 Cyrillic letters keep 157 of them.
  std::string cyrillic;
  for (int i = 0; i < 200; ++i) cyrillic += "ж";
  const std::string shown = CapArgPreview(cyrillic, false);
  std::string want;
  for (int i = 0; i < 157; ++i) want += "ж";
  EXPECT_EQ(shown, want + "...");
}

TEST(ArgPreviewTest, SecretsAreMaskedBeforeTheCap) {
  const std::string key = "sk-ant-api03-" + std::string(40, 'Z') + "Qx9w";
  const std::string preview =
      TrimArgPreview("bash", R"({"command":"curl -H 'Authorization: Bearer )" + key +
                                 R"(' https://api.example"})");
  EXPECT_THAT(preview, Not(HasSubstr(std::string(40, 'Z'))));
  EXPECT_THAT(preview, HasSubstr("curl -H"));
}

TEST(ArgPreviewTest, JsonArgStringSkipsNullAndEmptyValues) {
  constexpr std::string_view keys[] = {"a", "b", "c"};
  EXPECT_EQ(JsonArgString(R"({"a":null,"b":"","c":true})", keys).value, "true");
  EXPECT_TRUE(JsonArgString(R"({"x":1})", keys).parsed);
  EXPECT_EQ(JsonArgString(R"({"x":1})", keys).value, "");
  EXPECT_FALSE(JsonArgString(R"(["a"])", keys).parsed);
  EXPECT_EQ(RawJsonStringField(R"("a" "a": "v\nw")", "a"), "v\nw");
  EXPECT_EQ(RawJsonStringField(R"({"a": 12})", "a"), "");
}

}  // namespace
}  // namespace quorel::agent
