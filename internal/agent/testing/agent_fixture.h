#pragma once
// AgentFixture: an agent over a scripted provider and a real SQLite session
// store in a fresh workspace folder, with helpers that read a turn's results.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/testing/scripted_provider.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/session/sqlite_session_store.h"

namespace quorel::agent::testing {

// Reads a stream until it is closed (or `limit` passes: the test then fails).
std::vector<StreamResult> Drain(ResultChan& out, base::Duration limit = std::chrono::seconds(30));
// The number of final results (done or error).
int Finals(const std::vector<StreamResult>& results);
// All text deltas joined.
std::string Text(const std::vector<StreamResult>& results);

class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // (Re)builds the agent from cfg_ (provider and store filled in).
  void Build();
  std::vector<StreamResult> Turn(std::string_view session_id, std::string_view message,
                                 const std::vector<StreamOption>& options = {});
  session::Session Stored(std::string_view id);

  const base::Context ctx_ = base::Context::Background();
  base::testing::TempDir dir_;
  std::filesystem::path workspace_;
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  std::unique_ptr<session::SqliteSessionStore> store_;
  Config cfg_;
  std::unique_ptr<Agent> agent_;
};

}  // namespace quorel::agent::testing
