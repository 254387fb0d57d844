/*
 * Checks tool search at two levels. The word helpers and RankTools are called directly with
 * hand-made tools, while the manager tests go through SearchTools with fake servers set up by
 * flags. Those search tests register their servers and defer them before the first search. Where
 * starts matter, the file named by the --count flag shows how many took place.
 */
#include "internal/mcp/tool_search.h"

#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/testing/log_capture.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/mcp/manager.h"
#include "internal/mcp/testing/fake_server.h"

namespace quorel::mcp {
namespace {

using base::Context;
using ::testing::ElementsAre;
using testing::FakeServer;
using ::testing::IsEmpty;

// The server and name are copied into the struct, not moved, because the last initializer still
// reads them: braces evaluate from left to right, so a move would join emptied strings. "office"
// and "export_pdf" give "office_export_pdf".
Tool MakeTool(std::string server, std::string name, std::string description) {
  Tool t{server, name, std::move(description), "{}", server + "_" + name};
  return t;
}

// Keeps the input order, so an ElementsAre check on the result tests the ranking as well as the
// set of tools.
std::vector<std::string> Names(const std::vector<Tool>& tools) {
  std::vector<std::string> out;
  for (const Tool& t : tools) out.push_back(t.full_name);
  return out;
}

TEST(ToolSearchTest, SplitWordsCutsAtEveryNonLetterOrDigitInAnyScript) {
  EXPECT_THAT(SplitWords("read_file"), ElementsAre("read", "file"));
  EXPECT_THAT(SplitWords("docx-converter"), ElementsAre("docx", "converter"));
  // The digit stays attached to its word and the letters come out in lower case, in Cyrillic as in
  // Latin.
  EXPECT_THAT(SplitWords("  Открой ФАЙЛ2, please!"), ElementsAre("открой", "файл2", "please"));
  EXPECT_THAT(SplitWords("--"), IsEmpty());
}

// Synonyms and inflected forms must meet in one English word, since a query in one language is
// matched against tools described in another: "pictures" and "картинку" both have to become
// "image".
TEST(ToolSearchTest, CanonicalWords) {
  struct Case {
    std::string_view word;
    std::string_view want;
  };
  const Case kCases[] = {
      {"make", "create"},
      {"generate", "create"},
      {"slides", "presentation"},
      {"docs", "document"},  // the synonym wins over the plural rule
      {"documents", "document"},
      {"pictures", "image"},
      {"class", "class"},
      {"bus", "bus"},  // shorter than 5 bytes
      {"сделай", "create"},
      {"нарисуй", "draw"},
      {"картинку", "image"},
      {"таблицу", "spreadsheet"},
      {"открыть", "open"},
      {"печатать", "print"},
      {"pdf", "pdf"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(CanonicalWord(c.word), c.want);
  }
}

// Tokens come out in canonical form and in the order of the query. The empty list for "how can I"
// is the case that QueryWithoutTokensStartsNothing builds on.
TEST(ToolSearchTest, QueryTokens) {
  struct Case {
    std::string_view query;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"make a pdf", {"create", "pdf"}},
      {"нарисуй картинку", {"draw", "image"}},
      {"how can I", {}},
      {"Make me a NEW doc, please", {"create", "document"}},  // repeats dropped
      {"x y ok", {"ok"}},                                     // one-letter words dropped
      {"я открою документ", {"open", "document"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(QueryTokens(c.query), c.want);
  }
}

TEST(ToolSearchTest, RankingPrefersNameOverSubstringOverDescription) {
  std::vector<Tool> tools = {
      MakeTool("office", "export_pdf", "Saves a document"),
      MakeTool("printer", "print", "Prints a pdf file"),
      MakeTool("pdfkit", "merge", "Joins files"),
      MakeTool("paint", "draw", "Draws a picture"),
  };
  // "pdf" is a word of office_export_pdf (3x), a substring of pdfkit_merge
  // (1.5x) and in the description of printer_print (1x).
  EXPECT_THAT(Names(RankTools(tools, {"pdf"}, 10)),
              ElementsAre("office_export_pdf", "pdfkit_merge", "printer_print"));
  // Tokens are passed in canonical form here, because RankTools is called without QueryTokens in
  // front of it.
  EXPECT_THAT(Names(RankTools(tools, {"draw", "image"}, 10)), ElementsAre("paint_draw"));
  // A tool that matches no token is left out, not returned with a score of zero.
  EXPECT_THAT(RankTools(tools, {"zebra"}, 10), IsEmpty());
  // The limit cuts the list after ranking, so the one tool left is the best one.
  EXPECT_THAT(Names(RankTools(tools, {"pdf"}, 1)), ElementsAre("office_export_pdf"));
}

TEST(ToolSearchTest, ServerNameWordMatchesEveryToolOfThatServer) {
  // word_open is listed before word_close, so the expected order cannot come from the input order.
  std::vector<Tool> tools = {
      MakeTool("word", "open", "Opens a file"),
      MakeTool("word", "close", "Closes a file"),
      MakeTool("wordpad", "type", "Types text"),
      MakeTool("calc", "sum", "Adds numbers"),
  };
  // Equal scores come out in byte order of the full names; the server whose
  // name merely contains the token comes after.
  EXPECT_THAT(Names(RankTools(tools, {"word"}, 10)),
              ElementsAre("word_close", "word_open", "wordpad_type"));
}

TEST(ToolSearchTest, MoreMatchedTokensScoreHigher) {
  std::vector<Tool> tools = {
      MakeTool("a", "create_chart", "Makes a chart"),
      MakeTool("b", "chart", "Shows a chart"),
  };
  // Both names hold "chart" as a word; only the first one also holds "create".
  EXPECT_THAT(Names(RankTools(tools, {"create", "chart"}, 10)),
              ElementsAre("a_create_chart", "b_chart"));
}

TEST(ManagerSearchTest, QueryWithoutTokensStartsNothing) {
  base::testing::TempDir dir;
  std::string count = (dir / "starts").string();
  Manager m;
  m.Register(FakeServer("f", {"--count", count}));
  m.DeferDiscovery(std::vector<std::string>{"f"});
  // The query yields no tokens, so the search must end before it probes the deferred server; a
  // probe would leave a line in the count file.
  EXPECT_THAT(m.SearchTools(Context::Background(), "how can I", 5), IsEmpty());
  EXPECT_EQ(dir.Read("starts"), "");
}

// Follows two deferred servers through their life: untouched by discovery, started once by the
// first search, stopped again, then started by a call to a found tool. Both append to the same
// count file, so its lines give the total number of starts.
TEST(ManagerSearchTest, DeferredServersAreProbedOnceThenStoppedAndStartedOnDemand) {
  base::testing::TempDir dir;
  std::string count = (dir / "starts").string();
  Manager m;
  m.Register(FakeServer("docs", {"--count", count, "--tool", "make_pdf=Make a PDF from a document",
                                 "--tool", "word_count=Counts words"}));
  m.Register(FakeServer("paint", {"--count", count, "--tool", "draw=Draw a picture"}));
  // The capture has to exist before DeferDiscovery runs, or the log line would be missed.
  base::testing::LogCapture log;
  m.DeferDiscovery(std::vector<std::string>{"docs", "paint"});
  EXPECT_TRUE(log.Contains("[mcp] deferred 2 server(s)"));
  EXPECT_TRUE(m.IsDeferred("docs"));
  EXPECT_FALSE(m.IsDeferred("other"));

  EXPECT_THAT(m.Discover(Context::Background()), IsEmpty());  // discovery skips deferred servers
  EXPECT_EQ(dir.Read("starts"), "");

  // A limit of 0 still returns matches. word_count belongs to the same server but matches neither
  // "create" nor "pdf", so it is left out.
  std::vector<Tool> found = m.SearchTools(Context::Background(), "make a pdf", 0);
  EXPECT_THAT(Names(found), ElementsAre("docs_make_pdf"));
  found = m.SearchTools(Context::Background(), "нарисуй картинку", 0);
  EXPECT_THAT(Names(found), ElementsAre("paint_draw"));

  // One start per server, and the probe stopped them again.
  std::string starts = dir.Read("starts");
  // Two searches ran over two servers, yet there are 2 lines and not 4: the second search worked
  // from the tools learned by the first.
  EXPECT_EQ(std::count(starts.begin(), starts.end(), '\n'), 2);
  for (const ServerStatus& st : m.Status()) {
    EXPECT_FALSE(st.running) << st.name;
    // The tool count outlives the process, which is what lets later searches answer without a
    // start.
    EXPECT_GT(st.tools, 0u) << st.name;
  }

  // A found tool starts its server on demand.
  tools::ToolOutput out = m.Execute(Context::Background(), "docs_make_pdf", "{}");
  EXPECT_TRUE(out.ok());
  starts = dir.Read("starts");
  // The 2 probe starts plus 1 for this call make 3; the paint server is not started again.
  EXPECT_EQ(std::count(starts.begin(), starts.end(), '\n'), 3);
}

// One server that exits during initialization must not spoil the search for the others: the
// healthy server's tool is still returned.
TEST(ManagerSearchTest, ProbeTombstonesAFailingServerAndRegisterMakesItEligibleAgain) {
  Manager m;
  m.Register(FakeServer("bad", {"--mode", "exit-init", "--tool", "pdf=Make pdf"}));
  m.Register(FakeServer("good", {"--tool", "pdf=Make pdf"}));
  m.DeferDiscovery(std::vector<std::string>{"bad", "good"});
  EXPECT_THAT(Names(m.SearchTools(Context::Background(), "pdf", 0)), ElementsAre("good_pdf"));
  // Index 0 is "bad" in order of registration and in order of name.
  EXPECT_TRUE(m.Status()[0].tombstoned);

  // Registering the same name again clears the tombstone. No second DeferDiscovery call is needed
  // before the next search finds the tool.
  m.Register(FakeServer("bad", {"--tool", "pdf=Make pdf"}));
  EXPECT_THAT(Names(m.SearchTools(Context::Background(), "pdf", 0)),
              ElementsAre("bad_pdf", "good_pdf"));
}

// The flag is kept by name: "x" is never registered, yet it can be set and cleared.
TEST(ManagerSearchTest, HotFlag) {
  Manager m;
  EXPECT_FALSE(m.IsHot("x"));
  m.SetHot("x", true);
  EXPECT_TRUE(m.IsHot("x"));
  m.SetHot("x", false);
  EXPECT_FALSE(m.IsHot("x"));
}

}  // namespace
}  // namespace quorel::mcp
