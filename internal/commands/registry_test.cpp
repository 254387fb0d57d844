/*
 * Checks the registry's lookup, listing and replacement rules, then ParseCall over a table of
 * texts. The registry tests build their commands with Named and compare listings through Names, so
 * only names, aliases and summaries matter here.
 */
#include "internal/commands/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorel::commands {
namespace {

using ::testing::ElementsAre;

// The handler returns an empty Result and is not called by these tests; it only completes the
// command.
Command Named(std::string name, std::vector<std::string> aliases, std::string summary = "") {
  return Command{.name = std::move(name),
                 .aliases = std::move(aliases),
                 .summary = std::move(summary),
                 .usage = "",
                 .handler = [](const Context&) -> base::Result<Result> { return Result{}; }};
}

std::vector<std::string> Names(const Registry& r) {
  std::vector<std::string> out;
  for (const Command* c : r.List()) out.push_back(c->name);
  return out;
}

TEST(RegistryTest, AliasesFindTheCommandExactlyAndListShowsItOnce) {
  Registry r;
  r.Register(Named("help", {"?"}));
  r.Register(Named("clear", {"cls", "new"}));
  ASSERT_NE(r.Lookup("?"), nullptr);
  // Equal pointers, not just equal names: the alias and the name lead to one shared object.
  EXPECT_EQ(r.Lookup("?"), r.Lookup("help"));
  EXPECT_EQ(r.Lookup("new")->name, "clear");
  EXPECT_EQ(r.Lookup("HELP"), nullptr);
  EXPECT_EQ(r.Lookup("hel"), nullptr);
  EXPECT_THAT(Names(r), ElementsAre("clear", "help"));
}

TEST(RegistryTest, LaterRegistrationWins) {
  Registry r;
  r.Register(Named("help", {"?"}, "old"));
  r.Register(Named("help", {}, "new"));
  EXPECT_EQ(r.Lookup("help")->summary, "new");
  // The alias still names the earlier command; it is listed under its name once.
  EXPECT_EQ(r.Lookup("?")->summary, "old");
  // Two entries, because the alias "?" keeps the first "help" alive beside the second one.
  EXPECT_EQ(r.List().size(), 2u);
}

TEST(ParseCallTest, SplitsNameAndWords) {
  struct Case {
    std::string_view text;
    // The expected name followed by its arguments, or nullopt when the text is no call; one list
    // lets a single comparison cover both parts of Call.
    std::optional<std::vector<std::string>> words;  // name first
  };
  const Case cases[] = {
      {"/trace 50", std::vector<std::string>{"trace", "50"}},
      {"  /todo add  купить   хлеб \n", std::vector<std::string>{"todo", "add", "купить", "хлеб"}},
      {"/help", std::vector<std::string>{"help"}},
      {"/", std::nullopt},
      {"/ help", std::nullopt},
      {"//comment", std::nullopt},
      {"hello /help", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Call> call = ParseCall(c.text);
    // Must stop the test on a mismatch, since the lines below dereference both optionals once the
    // call has a value.
    ASSERT_EQ(call.has_value(), c.words.has_value()) << c.text;
    if (!call) continue;
    std::vector<std::string> words{call->name};
    words.insert(words.end(), call->args.begin(), call->args.end());
    EXPECT_EQ(words, *c.words) << c.text;
  }
}

}  // namespace
}  // namespace quorel::commands
