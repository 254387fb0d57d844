#include "internal/app/teamchat_setup.h"

#include <chrono>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/base/log.h"
#include "internal/session/session_store.h"
#include "internal/teamassist/assistant.h"
#include "internal/teamassist/room_tool.h"
#include "internal/teamchat/crypto.h"
#include "internal/teamchat/hub.h"
#include "internal/teamchat/signals.h"
#include "internal/teamchat/store.h"

namespace quorel::app {

TeamChat::TeamChat() = default;
TeamChat::~TeamChat() = default;

std::unique_ptr<TeamChat> OpenTeamChat(const std::filesystem::path& workspace,
                                       secrets::SecretBox* secrets) {
  teamchat::StoreOptions options;
  options.secrets = secrets;
  auto store = teamchat::Store::Open(workspace, options);
  if (!store) {
    base::LogLine(fmt::format("⚠ team-chat store: {}", store.error().What()));
    return nullptr;
  }
  auto tc = std::make_unique<TeamChat>();
  tc->store = std::move(*store);
  base::LogLine("▲ plugin team-chat: манифест активен, store создан");
  if (auto crypto = teamchat::Crypto::New(*tc->store)) {
    tc->crypto = std::move(*crypto);
  } else {
    base::LogLine(fmt::format("⚠ team-chat crypto: {}", crypto.error().What()));
  }
  // The tool's actions publish on the process hub and wake the sync service;
  // until one is started, a wake goes nowhere and a queued message waits in
  // the outbox.
  tc->decorator =
      std::make_unique<teamassist::StoreDecorator>(*tc->store, teamchat::HubSignals());
  return tc;
}

void InstallTeamChatUsage(agent::Agent& agent, session::SessionStore& sessions) {
  teamassist::SetUsageSink([&agent, &sessions](std::string_view label, std::string_view model,
                                               const provider::Usage& usage) {
    if (usage.input_tokens == 0 && usage.output_tokens == 0) return;
    session::UsageRecord record;
    record.session_id = std::string(label);
    record.ts = std::chrono::system_clock::now();
    record.model = std::string(model);
    record.input_tokens = usage.TotalInput();
    record.output_tokens = usage.output_tokens;
    record.cache_hit_tokens = usage.CacheHitTokens();
    record.cache_miss_tokens = usage.MissTokens();
    record.source = std::string(session::kUsageSourceSummary);
    if (auto r = sessions.AddUsage(base::Context::Background(), record); !r) {
      base::Log("teamchat", "record usage: {}", r.error().What());
    }
    agent.ChargeOutsideCall(label, model, usage);
  });
}

void ClearTeamChatUsage() { teamassist::SetUsageSink(nullptr); }

}  // namespace quorel::app
