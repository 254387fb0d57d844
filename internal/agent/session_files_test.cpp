#include "internal/agent/session_files.h"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/testing/fake_clock.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text.h"

namespace quorel::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

provider::Message Msg(std::string role, std::string content, std::string name = "") {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.name = std::move(name);
  return m;
}

class SessionFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(ws_); }
  base::testing::TempDir dir_;
  fs::path ws_ = dir_ / "ws";
  base::testing::FakeClock clock_;
  SessionFiles files_{ws_, dir_ / "machine", clock_};
};

TEST_F(SessionFilesTest, SpillWritesTheWholeOutputAndReturnsItsWorkspacePath) {
  const std::string path = files_.WriteSessionIO("s1", "call_1", "full output");
  EXPECT_EQ(path, ".quorel/session-io/s1/call_1.txt");
  EXPECT_EQ(dir_.Read("ws/.quorel/session-io/s1/call_1.txt"), "full output");
}

TEST_F(SessionFilesTest, SpillRefusesIdsThatAreNoPlainFileNames) {
  for (std::string_view bad : {"", ".", "..", "a/b", "..\\x", ".hidden", "a\nb"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(files_.WriteSessionIO("s1", bad, "x"), "");
    EXPECT_EQ(files_.WriteSessionIO(bad, "c1", "x"), "");
  }
  EXPECT_EQ(files_.WriteSessionIO("s1", std::string(201, 'c'), "x"), "");
  EXPECT_FALSE(fs::exists(ws_ / ".quorel" / "session-io" / "s1"));
}

TEST_F(SessionFilesTest, SpillNeverFollowsALinkOutOfTheWorkspace) {
  // A repository can carry a .quorel/session-io that points elsewhere.
  fs::create_directories(ws_ / ".quorel");
  fs::create_directories(dir_ / "outside");
  fs::create_directory_symlink(dir_ / "outside", ws_ / ".quorel" / "session-io");
  EXPECT_EQ(files_.WriteSessionIO("s1", "c1", "secret output"), "");
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));

  // A link at the file's own name is replaced, not written through.
  fs::remove(ws_ / ".quorel" / "session-io");
  fs::create_directories(ws_ / ".quorel" / "session-io" / "s1");
  dir_.Write("outside/target.txt", "keep");
  fs::create_symlink(dir_ / "outside" / "target.txt", ws_ / ".quorel/session-io/s1/c2.txt");
  EXPECT_EQ(files_.WriteSessionIO("s1", "c2", "new output"), ".quorel/session-io/s1/c2.txt");
  EXPECT_EQ(dir_.Read("outside/target.txt"), "keep");
  EXPECT_FALSE(fs::is_symlink(ws_ / ".quorel/session-io/s1/c2.txt"));
  EXPECT_EQ(dir_.Read("ws/.quorel/session-io/s1/c2.txt"), "new output");
}

TEST_F(SessionFilesTest, AuditLinesOmitEmptyFieldsAndNeedAName) {
  files_.WriteToolAudit(ToolReceiptStatus{.name = ""});
  EXPECT_FALSE(fs::exists(files_.AuditPath()));
  files_.WriteToolAudit(ToolReceiptStatus{
      .id = "c1", .name = "read", .status = "ok", .duration_ms = 5, .output_chars = 9});
  files_.WriteToolAudit(ToolReceiptStatus{.id = "c2",
                                          .name = "bash",
                                          .status = "error",
                                          .risk = "high",
                                          .input_preview = "ls",
                                          .error = "boom",
                                          .session_id = "s"});
  EXPECT_EQ(files_.AuditPath(), dir_ / "machine" / "tool-audit.jsonl");
  EXPECT_EQ(
      dir_.Read("machine/tool-audit.jsonl"),
      R"({"id":"c1","name":"read","status":"ok","duration_ms":5,"output_chars":9})"
      "\n"
      R"({"id":"c2","name":"bash","status":"error","duration_ms":0,"risk":"high","input_preview":"ls","output_chars":0,"error":"boom","session_id":"s"})"
      "\n");
}

TEST_F(SessionFilesTest, WithoutAMachineFolderTheAuditLivesInTheWorkspace) {
  SessionFiles local(ws_, "", clock_);
  local.WriteToolAudit(ToolReceiptStatus{.id = "c1", .name = "read", .status = "ok"});
  EXPECT_THAT(dir_.Read("ws/.quorel/tool-audit.jsonl"), HasSubstr(R"("name":"read")"));
}

TEST_F(SessionFilesTest, SummaryNamesTheLastTextsWithinNineMessages) {
  session::Session s;
  s.messages.push_back(Msg("user", std::string(201, 'u')));
  s.messages.push_back(Msg("assistant", "calling"));
  s.messages.push_back(Msg("tool", "out", "read"));
  s.messages.push_back(Msg("tool", "unnamed"));
  s.messages.push_back(Msg("assistant", "done"));
  EXPECT_EQ(
      files_.Summary(s),
      "# Session Summary\nTime: " + base::FormatRfc3339(clock_.Now(), base::TimeZone::kLocal) +
          "\nMessages: 5\nTool calls: 1\nLast user: " + std::string(200, 'u') +
          "...\nLast assistant: done\n");

  // The newest user message is the 12th from the end: out of reach.
  session::Session long_session;
  long_session.messages.push_back(Msg("user", "old question"));
  for (int i = 0; i < 11; ++i) long_session.messages.push_back(Msg("assistant", "a"));
  EXPECT_THAT(files_.Summary(long_session), HasSubstr("\nLast user: \nLast assistant: a\n"));
}

TEST_F(SessionFilesTest, SummaryTextsAreRedacted) {
  session::Session s;
  const std::string key = "sk-proj-" + std::string(48, 'K');
  s.messages.push_back(Msg("user", "my key is " + key));
  files_.WriteSessionSummary(s);
  const std::string latest = dir_.Read("ws/.quorel/context/latest-session.md");
  EXPECT_THAT(latest, HasSubstr("Last user: my key is"));
  EXPECT_THAT(latest, Not(HasSubstr(std::string(48, 'K'))));
}

TEST_F(SessionFilesTest, SessionLogKeepsTheNewestFiftyEntries) {
  session::Session s;
  for (int i = 0; i < 49; ++i) {
    s.messages = {Msg("user", "q" + std::to_string(i))};
    files_.WriteSessionSummary(s);
  }
  auto entries = [&] {
    const std::string log = dir_.Read("ws/.quorel/context/session-log.md");
    size_t n = 0;
    for (size_t at = log.find("\n---\n"); at != std::string::npos; at = log.find("\n---\n", at + 5))
      ++n;
    return n;
  };
  EXPECT_EQ(entries(), 49u);
  s.messages = {Msg("user", "q49")};
  files_.WriteSessionSummary(s);
  EXPECT_EQ(entries(), 50u);
  s.messages = {Msg("user", "q50")};
  files_.WriteSessionSummary(s);
  EXPECT_EQ(entries(), 50u);
  const std::string log = dir_.Read("ws/.quorel/context/session-log.md");
  EXPECT_TRUE(log.starts_with("\n---\n# Session Summary"));
  EXPECT_THAT(log, Not(HasSubstr("Last user: q0\n")));
  EXPECT_THAT(log, HasSubstr("Last user: q1\n"));
  EXPECT_THAT(log, HasSubstr("Last user: q50\n"));
  EXPECT_THAT(dir_.Read("ws/.quorel/context/latest-session.md"), HasSubstr("Last user: q50\n"));
}

}  // namespace
}  // namespace quorel::agent
