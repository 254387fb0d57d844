/*
 * Runs SessionFiles on real files in a temporary folder and checks the paths and text it leaves on
 * disk. The fixture puts the workspace and the machine folder side by side in that folder, so a
 * test can also plant and inspect files outside the workspace. The two link tests are tables: a
 * case names the link to plant and the call to make, and the link's target is then compared with
 * what stood there before. The last test turns to ContextFileCache, which reads files from the
 * same state folder.
 */
#include "internal/agent/session_files.h"

#include <filesystem>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/agent/context_file_cache.h"
#include "internal/base/testing/fake_clock.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text.h"

namespace quorel::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The name matters for tool messages: the summary counts a tool message as a call only when it has
// one, so the default empty name builds the uncounted kind.
provider::Message Msg(std::string role, std::string content, std::string name = "") {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.name = std::move(name);
  return m;
}

// Member order is part of the setup: ws_ is built from dir_, and files_ from both and from clock_,
// which it borrows, so files_ must be declared last and destroyed first. files_ is also
// constructed before SetUp creates the workspace folder.
class SessionFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(ws_); }
  base::testing::TempDir dir_;
  fs::path ws_ = dir_ / "ws";
  base::testing::FakeClock clock_;
  SessionFiles files_{ws_, dir_ / "machine", clock_};
};

// The returned path is relative to the workspace, while dir_.Read starts one level higher, hence
// the extra "ws/" in the second check.
TEST_F(SessionFilesTest, SpillWritesTheWholeOutputAndReturnsItsWorkspacePath) {
  const std::string path = files_.WriteSessionIO("s1", "call_1", "full output");
  EXPECT_EQ(path, ".quorel/session-io/s1/call_1.txt");
  EXPECT_EQ(dir_.Read("ws/.quorel/session-io/s1/call_1.txt"), "full output");
}

// Each bad id is tried once as the call and once as the session, since both become path
// components.
TEST_F(SessionFilesTest, SpillRefusesIdsThatAreNoPlainFileNames) {
  for (std::string_view bad : {"", ".", "..", "a/b", "..\\x", ".hidden", "a\nb"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(files_.WriteSessionIO("s1", bad, "x"), "");
    EXPECT_EQ(files_.WriteSessionIO(bad, "c1", "x"), "");
  }
  // One byte over the limit of 200 for a file name id.
  EXPECT_EQ(files_.WriteSessionIO("s1", std::string(201, 'c'), "x"), "");
  // "s1" itself is valid and was paired with each bad call id, so its absence shows that ids are
  // checked before any folder is created.
  EXPECT_FALSE(fs::exists(ws_ / ".quorel" / "session-io" / "s1"));
}

TEST_F(SessionFilesTest, SpillNeverFollowsALinkOutOfTheWorkspace) {
  // A repository can carry a .quorel/session-io that points elsewhere.
  fs::create_directories(ws_ / ".quorel");
  fs::create_directories(dir_ / "outside");
  fs::create_directory_symlink(dir_ / "outside", ws_ / ".quorel" / "session-io");
  // The whole session-io folder is the link here, so the call must fail and create nothing, not
  // even an "s1" folder, at the target.
  EXPECT_EQ(files_.WriteSessionIO("s1", "c1", "secret output"), "");
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));

  // A link at the file's own name is replaced, not written through.
  fs::remove(ws_ / ".quorel" / "session-io");
  // Only the link was removed above, not its target. Real folders now lead to the file, which
  // leaves the link at the last component as the single thing under test.
  fs::create_directories(ws_ / ".quorel" / "session-io" / "s1");
  dir_.Write("outside/target.txt", "keep");
  fs::create_symlink(dir_ / "outside" / "target.txt", ws_ / ".quorel/session-io/s1/c2.txt");
  // Unlike a linked folder, a link at the final name does not make the call fail: the name ends up
  // as a regular file and the old target keeps its text.
  EXPECT_EQ(files_.WriteSessionIO("s1", "c2", "new output"), ".quorel/session-io/s1/c2.txt");
  EXPECT_EQ(dir_.Read("outside/target.txt"), "keep");
  EXPECT_FALSE(fs::is_symlink(ws_ / ".quorel/session-io/s1/c2.txt"));
  EXPECT_EQ(dir_.Read("ws/.quorel/session-io/s1/c2.txt"), "new output");
}

TEST_F(SessionFilesTest, AuditLinesOmitEmptyFieldsAndNeedAName) {
  files_.WriteToolAudit(ToolReceiptStatus{.name = ""});
  // A receipt without a name must not even create an empty audit file.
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
  // The exact text pins the field order and the rule for omission: empty strings disappear, but
  // numbers stay even at zero, as duration_ms and output_chars show in the second line. Each
  // receipt ends with a newline, so the two calls append rather than replace.
  EXPECT_EQ(
      dir_.Read("machine/tool-audit.jsonl"),
      R"({"id":"c1","name":"read","status":"ok","duration_ms":5,"output_chars":9})"
      "\n"
      R"({"id":"c2","name":"bash","status":"error","duration_ms":0,"risk":"high","input_preview":"ls","output_chars":0,"error":"boom","session_id":"s"})"
      "\n");
}

// An empty machine folder moves the audit under the workspace's state folder; the file name stays
// the same.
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
  // All five messages are counted, but only the tool message named "read" is a tool call. The user
  // text of 201 characters is cut to 200 plus "...", and "done" wins over the earlier "calling" as
  // the last assistant text.
  EXPECT_EQ(
      files_.Summary(s),
      "# Session Summary\nTime: " + base::FormatRfc3339(clock_.Now(), base::TimeZone::kLocal) +
          "\nMessages: 5\nTool calls: 1\nLast user: " + std::string(200, 'u') +
          "...\nLast assistant: done\n");

  // The newest user message is the 12th from the end: out of reach.
  session::Session long_session;
  // Eleven assistant messages follow this one, so the search back from the end gives up before
  // reaching it and the field stays blank, though its label is still written.
  long_session.messages.push_back(Msg("user", "old question"));
  for (int i = 0; i < 11; ++i) long_session.messages.push_back(Msg("assistant", "a"));
  EXPECT_THAT(files_.Summary(long_session), HasSubstr("\nLast user: \nLast assistant: a\n"));
}

TEST_F(SessionFilesTest, SummaryTextsAreRedacted) {
  session::Session s;
  // The prefix gives the text the shape of an API key, so that redaction recognises it. The checks
  // below want the words around it kept and the run of 48 letters gone.
  const std::string key = "sk-proj-" + std::string(48, 'K');
  s.messages.push_back(Msg("user", "my key is " + key));
  files_.WriteSessionSummary(s);
  const std::string latest = dir_.Read("ws/.quorel/context/latest-session.md");
  EXPECT_THAT(latest, HasSubstr("Last user: my key is"));
  EXPECT_THAT(latest, Not(HasSubstr(std::string(48, 'K'))));
}

TEST_F(SessionFilesTest, SessionLogKeepsTheNewestFiftyEntries) {
  session::Session s;
  // Writes q0 to q48, which leaves the log one entry short of its limit.
  for (int i = 0; i < 49; ++i) {
    s.messages = {Msg("user", "q" + std::to_string(i))};
    files_.WriteSessionSummary(s);
  }
  auto entries = [&] {
    const std::string log = dir_.Read("ws/.quorel/context/session-log.md");
    size_t n = 0;
    // Entries are counted by their separator; the step of 5 is its length, so a match is not found
    // twice.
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
  // The 51st summary pushes out the oldest one, so the count stays at 50.
  EXPECT_EQ(entries(), 50u);
  const std::string log = dir_.Read("ws/.quorel/context/session-log.md");
  // Trimming must cut between entries: the log still opens with a separator and a full heading,
  // not with the tail of a dropped entry.
  EXPECT_TRUE(log.starts_with("\n---\n# Session Summary"));
  // The newline in the pattern matters: without it, "q1" below would also match q10 to q19 and
  // prove nothing about the entry itself.
  EXPECT_THAT(log, Not(HasSubstr("Last user: q0\n")));
  EXPECT_THAT(log, HasSubstr("Last user: q1\n"));
  EXPECT_THAT(log, HasSubstr("Last user: q50\n"));
  EXPECT_THAT(dir_.Read("ws/.quorel/context/latest-session.md"), HasSubstr("Last user: q50\n"));
}

// Links planted below the workspace's .quorel (to the workspace beside it or
// to the outside): no file the session keeps there is written, truncated,
// listed or removed through them.
TEST(SessionFilesLinksTest, NothingIsWrittenThroughALinkBelowTheStateFolder) {
  struct Case {
    std::string_view link;    // below the workspace
    std::string_view target;  // below the test folder
    bool machine_dir;         // the audit goes to the per-machine folder
    std::function<void(SessionFiles&)> run;
  };
  // Shared by the cases through reference captures, so it has to outlive the loop that runs them.
  session::Session session{.id = "s1"};
  session.messages = {Msg("user", "hi"), Msg("assistant", "hello")};
  const Case cases[] = {
      {".quorel/session-io", "home", false,
       [](SessionFiles& f) { EXPECT_EQ(f.WriteSessionIO("s1", "c1", "out"), ""); }},
      {".quorel/session-io/s1", "home", false,
       [](SessionFiles& f) { EXPECT_EQ(f.WriteSessionIO("s1", "c1", "out"), ""); }},
      {".quorel/session-io/s1", "home", false,
       [](SessionFiles& f) { (void)f.RemoveSessionIO("s1"); }},
      {".quorel/session-io", "home", false,
       [](SessionFiles& f) { EXPECT_TRUE(f.SessionIOFolders().empty()); }},
      {".quorel/session-io", "ws/src", false,
       [](SessionFiles& f) { EXPECT_EQ(f.WriteSessionIO("s1", "c1", "out"), ""); }},
      {".quorel/context", "home", false, [&](SessionFiles& f) { f.WriteSessionSummary(session); }},
      {".quorel/context", "ws/src", false,
       [&](SessionFiles& f) { f.WriteSessionSummary(session); }},
      {".quorel/context/latest-session.md", "home/notes.log", false,
       [&](SessionFiles& f) { f.WriteSessionSummary(session); }},
      {".quorel/context/session-log.md", "home/notes.log", false,
       [&](SessionFiles& f) { f.WriteSessionSummary(session); }},
      {".quorel/tool-audit.jsonl", "home/notes.log", false,
       [](SessionFiles& f) { f.WriteToolAudit(ToolReceiptStatus{.id = "c1", .name = "read"}); }},
      {"machine/tool-audit.jsonl", "home/notes.log", true,
       [](SessionFiles& f) { f.WriteToolAudit(ToolReceiptStatus{.id = "c1", .name = "read"}); }},
  };
  // A fresh folder per case keeps one case's link and files from affecting the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    base::testing::TempDir dir;
    // The file has content, so an append, a truncation or an overwrite through a link would each
    // show as a difference from these 450 bytes.
    dir.Write("home/notes.log", std::string(450, 'n'));
    // Named after the session under test: with session-io linked to "home", the path for "s1"
    // would land in this existing folder, and a removal that followed a link would delete the
    // file.
    dir.Write("home/s1/keep.txt", "keep");
    // A target inside the workspace is covered too, since a link there stays within the workspace
    // and a check for leaving it would not be enough.
    dir.Write("ws/src/main.c", "int main;");
    // The machine folder lies beside the workspace, so its link is resolved from the temporary
    // folder instead.
    const fs::path link = c.machine_dir ? dir / c.link : dir / "ws" / c.link;
    fs::create_directories(link.parent_path());
    fs::create_symlink(dir / c.target, link);
    base::testing::FakeClock clock;
    SessionFiles files(dir / "ws", c.machine_dir ? dir / "machine" : fs::path(), clock);
    c.run(files);
    EXPECT_EQ(dir.Read("home/notes.log"), std::string(450, 'n'));
    EXPECT_EQ(dir.Read("home/s1/keep.txt"), "keep");
    std::vector<std::string> home, src;
    for (const auto& e : fs::recursive_directory_iterator(dir / "home")) home.push_back(e.path());
    for (const auto& e : fs::recursive_directory_iterator(dir / "ws/src")) src.push_back(e.path());
    // The recursive walk counts folders as well: notes.log, s1 and s1/keep.txt make three, and
    // main.c is the one entry in src. A stray new file would raise a count even with the old
    // contents intact.
    EXPECT_EQ(home.size(), 3u);
    EXPECT_EQ(src.size(), 1u);
  }
}

// A hard link below the workspace's .quorel to a file outside passes every
// check for symbolic links: the files the session keeps there are replaced by
// files of their own or left alone, never written in place.
TEST(SessionFilesLinksTest, NothingIsWrittenThroughAHardLinkBelowTheStateFolder) {
  struct Case {
    std::string_view file;  // below the workspace
    std::function<void(SessionFiles&)> run;
  };
  session::Session session{.id = "s1"};
  session.messages = {Msg("user", "hi"), Msg("assistant", "hello")};
  const Case cases[] = {
      {".quorel/tool-audit.jsonl",
       [](SessionFiles& f) { f.WriteToolAudit(ToolReceiptStatus{.id = "c1", .name = "read"}); }},
      {".quorel/context/latest-session.md",
       [&](SessionFiles& f) { f.WriteSessionSummary(session); }},
      {".quorel/context/session-log.md", [&](SessionFiles& f) { f.WriteSessionSummary(session); }},
      {".quorel/session-io/s1/c1.txt",
       [](SessionFiles& f) { EXPECT_NE(f.WriteSessionIO("s1", "c1", "out"), ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    base::testing::TempDir dir;
    dir.Write("home/notes.log", std::string(450, 'n'));
    const fs::path file = dir / "ws" / c.file;
    fs::create_directories(file.parent_path());
    // Both names now share one file, so writing in place under the workspace name would change
    // notes.log as well. Only a new file put at that name, or no write, leaves it as it was.
    fs::create_hard_link(dir / "home/notes.log", file);
    base::testing::FakeClock clock;
    SessionFiles files(dir / "ws", fs::path(), clock);
    c.run(files);
    EXPECT_EQ(dir.Read("home/notes.log"), std::string(450, 'n'));
  }
}

// The state files read into the prompt before every model call: one planted
// as a link (to a key, say) carries nothing of what it points at.
TEST(ContextFileCacheTest, LinkedStateFilesAreNotReadIntoThePrompt) {
  base::testing::TempDir dir;
  dir.Write("home/.ssh/id_ed25519", "PRIVATE KEY");
  dir.Write("ws/.quorel/real/plan.md", "real plan");
  fs::create_directories(dir / "ws/.quorel/memory");
  fs::create_symlink(dir / "home/.ssh/id_ed25519", dir / "ws/.quorel/plan.md");
  fs::create_symlink(dir / "home/.ssh/id_ed25519", dir / "ws/.quorel/memory/MEMORY.md");
  // Here the link is a parent folder and the last component is a regular file, so checking the
  // file alone would miss it.
  fs::create_symlink(dir / "home/.ssh", dir / "ws/.quorel/context");
  ContextFileCache files;
  EXPECT_EQ(files.Read(dir / "ws/.quorel/plan.md"), "");
  EXPECT_EQ(files.Read(dir / "ws/.quorel/memory/MEMORY.md"), "");
  EXPECT_EQ(files.Read(dir / "ws/.quorel/context/id_ed25519"), "");
  // The control case: a regular file in the same state folder is read, so the empty results above
  // come from the links.
  EXPECT_EQ(files.Read(dir / "ws/.quorel/real/plan.md"), "real plan");
}

}  // namespace
}  // namespace quorel::agent
