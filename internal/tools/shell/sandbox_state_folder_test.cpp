// Of the workspace's state folder a read-only command sees only the entries
// that hold no secret by design: the agent's notes. Everything else there
// (configuration with keys, databases, whatever a later version or another
// program puts there, at any depth, however many entries the folder holds)
// is not there for it, and naming it asks.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"
#include "internal/tools/shell/sandbox_test_support.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;
using namespace sandbox_testing;  // NOLINT(google-build-using-namespace)
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kSecret = "state-secret-0123456789";

class StateFolder : public ::testing::TestWithParam<SandboxMechanism> {
 protected:
  void SetUp() override {
    if (std::string why = WhyUnavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
    ws_ = fs::canonical(dir_.path()) / "ws";
    dir_.Write("ws/a.txt", "plain\n");
    SandboxOptions options;
    options.mechanism = GetParam();
    options.paths.home = fs::canonical(dir_.path()) / "home";
    sandbox_ = std::make_unique<Sandbox>(options);
  }

  base::testing::TempDir dir_;
  fs::path ws_;
  std::unique_ptr<Sandbox> sandbox_;
};

TEST_P(StateFolder, OnlyTheNotesOfTheStateFolderAreThere) {
  // Many entries first, so that any look through the folder runs out
  // before it reaches the secrets.
  for (int i = 0; i < 12100; ++i) {
    dir_.Write(fmt::format("ws/.quorel/filler/{:05}.json", i), "{}");
  }
  for (int i = 0; i < 300; ++i) dir_.Write(fmt::format("ws/.quorel/n{:04}", i), "x");
  // What holds secrets or is unknown, at every depth: each holds the secret,
  // each is open to every user, so that only the sandbox's rule keeps it.
  const std::vector<std::string> hidden = {
      "config.json",          "smtp.json",           "teamchat.db",
      "teamchat.db-wal",      "a/b/c/d/e/deep.db",   "a/b/c/d/e/f/g/h/config.json",
      "engines.json",         "mcp.json",            "hooks.json",
      "cron.json",            "cron-history.jsonl",  "preferences.json",
      "panic-crash.log",      "installation-id",     "context/session-log.md",
      "traces/s1.jsonl",      "exports/chat.html",   "checkpoints/s1/x",
      "machine/secret.key",   "unknown.bin",         "SMTP.JSON",
      "Config.json",          "cache/x.db-wal",      "memory.bak/MEMORY.md",
      "plan.md.orig",         "skills.old/s/SKILL.md", "notes/rules.md",
  };
  for (const std::string& name : hidden) {
    dir_.Write("ws/.quorel/" + name, fmt::format("{} in {}\n", kSecret, name));
  }
  // The notes the agent keeps: no secret by design.
  const std::vector<std::string> shown = {
      "plan.md",       "rules.md", "todo.json", "memory/MEMORY.md", "memory/USER.md",
      "skills/review/SKILL.md", "modules-active.md"};
  for (const std::string& name : shown) dir_.Write("ws/.quorel/" + name, "note " + name + "\n");

  for (const std::string& name : hidden) {
    SCOPED_TRACE(name);
    const std::string command = "cat .quorel/" + name;
    EXPECT_TRUE(AsksInAuto(*sandbox_, ws_, command));
    EXPECT_THAT(RunIn(*sandbox_, ws_, command, SandboxLevel::kReadOnly), Not(HasSubstr(kSecret)));
  }
  for (const std::string& name : shown) {
    SCOPED_TRACE(name);
    const std::string command = "cat .quorel/" + name;
    EXPECT_FALSE(AsksInAuto(*sandbox_, ws_, command));
    EXPECT_THAT(RunIn(*sandbox_, ws_, command, SandboxLevel::kReadOnly),
                HasSubstr("note " + name));
  }
  // A search through the whole workspace finds none of them either.
  EXPECT_THAT(RunIn(*sandbox_, ws_, "grep -r state-secret . 2>/dev/null; echo done",
                    SandboxLevel::kReadOnly),
              Not(HasSubstr(kSecret)));
  if (GetParam() == SandboxMechanism::kBubblewrap) {
    // Nothing else of the folder is there at all.
    EXPECT_EQ(RunIn(*sandbox_, ws_, "ls -A .quorel", SandboxLevel::kReadOnly),
              "memory\nmodules-active.md\nplan.md\nrules.md\nskills\ntodo.json\n");
  }
  // An approved command still has the folder as it is.
  EXPECT_THAT(RunIn(*sandbox_, ws_, "cat .quorel/a/b/c/d/e/deep.db", SandboxLevel::kWritable),
              HasSubstr(kSecret));
}

TEST_P(StateFolder, ANoteThatIsALinkIsNotFollowedOutOfTheFolder) {
  dir_.Write("ws/secret.txt", std::string(kSecret) + "\n");
  dir_.Write("ws/.quorel/config.json", std::string(kSecret) + "\n");
  fs::create_directories(ws_ / ".quorel");
  fs::create_symlink("config.json", ws_ / ".quorel/plan.md");
  fs::create_symlink(".", ws_ / ".quorel/memory");
  EXPECT_THAT(RunIn(*sandbox_, ws_, "cat .quorel/plan.md .quorel/memory/config.json",
                    SandboxLevel::kReadOnly),
              Not(HasSubstr(kSecret)));
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, StateFolder,
                         ::testing::Values(SandboxMechanism::kBubblewrap,
                                           SandboxMechanism::kLandlock),
                         MechanismTestName);

}  // namespace
}  // namespace quorel::tools
