// Plugin folders through the composition root: a "mailing.registry" manifest
// in a trusted workspace switches the contacts registry on, and the model is
// offered the `registry` tool and can call it in a real turn; without the
// manifest, or in an untrusted workspace, the tool does not exist.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/agent/agent.h"
#include "internal/app/build.h"
#include "internal/app/service.h"
#include "internal/app/testing/scoped_env.h"
#include "internal/base/testing/log_capture.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/permissions/permissions.h"
#include "internal/provider/testing/fake_chat_service.h"
#include "internal/secrets/secret_box.h"
#include "internal/session/sqlite_session_store.h"
#include "internal/teamchat/store.h"
#include "internal/tools/registry.h"

namespace quorel::app {
namespace {

using base::Context;
using base::testing::LogCapture;
using base::testing::TempDir;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedEnv;

// Scripts a streamed model reply: a chunk with the whole text, a chunk with the finish reason,
// then the end marker. The text is pasted into the JSON unescaped, so it must not hold quotes or
// backslashes. The doubled braces are how fmt writes literal ones.
std::vector<std::string> Answer(std::string_view text) {
  return {fmt::format(
              R"({{"model":"m1","choices":[{{"index":0,"delta":{{"role":"assistant","content":"{}"}}}}]}})",
              text),
          R"({"model":"m1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
          "[DONE]"};
}

// The names of the tools a request to the model offered.
std::vector<std::string> OfferedTools(const nlohmann::json& body) {
  std::vector<std::string> names;
  // A request without tools yields an empty list, so a Contains check fails cleanly rather than
  // through a JSON exception.
  if (!body.contains("tools")) return names;
  for (const auto& t : body["tools"]) names.push_back(t["function"]["name"].get<std::string>());
  return names;
}

// Each test sets the trust variable and writes its manifests first, then calls Start, because
// Build reads the workspace. The fake model answers from replies pushed in advance, and the
// requests it recorded show what the agent sent.
class PluginsBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Clean();
    // The user's configuration folder is moved into a temporary one, so settings of the account
    // that runs the tests play no part.
    env_.Set("XDG_CONFIG_HOME", (user_ / "config").string());
    ws_.Write(".quorel/config.json",
              nlohmann::json{{"providers",
                              {{{"base_url", model_.BaseURL()}, {"api_key", "k"}, {"model", "m1"}}}}}
                  .dump());
    // The registry's data lies in the workspace in all the tests, with or without a manifest; what
    // varies is the manifest and the trust.
    ws_.Write("mailing/registry.json", "{}");
    // One region with one contact, who has an e-mail and no verification mark: the counts 1, 1, 0
    // and 1 in the registry test's statistics line come from here.
    ws_.Write(
        "mailing/data/contacts_1.json",
        R"([{"region":"Тверская область","governor":{"title":"Губернатор","fio":"Руденя","email":"gov@tver.ru"}}])");
  }
  void TearDown() override {
    // The pointer is still null when Build failed or Start was not reached.
    if (built_) built_->Close();
  }
  void Start() {
    // The tags address is loopback port 1, not Ollama's usual port, so a server running on the
    // developer's machine cannot change the result. The box is passed by address and must outlive
    // what Build returns.
    auto built =
        Build(Context::Background(), BuildConfig{.db_path = (user_ / "quorel.db").string(),
                                                 .workspace = ws_.path().string(),
                                                 .ollama_tags_url = "http://127.0.0.1:1/api/tags",
                                                 .secret_box = &box_});
    ASSERT_TRUE(built.has_value()) << built.error().What();
    built_ = std::move(*built);
    ASSERT_NE(built_->agent(), nullptr);
  }

  // Members are destroyed in reverse order: built_ comes last so that it goes first, while the
  // model, the secret box and the folders still exist. The box must also follow user_, whose path
  // its initialiser uses.
  ScopedEnv env_;
  TempDir ws_;
  TempDir user_;
  secrets::SecretBox box_{secrets::NewKeyFile(user_ / "secret.key")};
  provider::testing::FakeChatService model_;
  std::unique_ptr<Built> built_;
};

TEST_F(PluginsBuildTest, RegistryPluginOffersTheToolAndTheModelUsesIt) {
  env_.Set("QUOREL_TRUST_WORKSPACE_CONFIG", "1");
  ws_.Write("mailing/plugin.json", R"({"id":"mailing.registry","name":"Реестр контактов"})");
  // The capture starts before Start, since the lines checked below are written during start-up.
  LogCapture logs;
  Start();
  EXPECT_TRUE(
      logs.Contains("▲ плагин mailing.registry: манифест активен, реестр контактов открыт"));
  EXPECT_TRUE(logs.Contains("▲ плагин включён: mailing.registry (Реестр контактов)"));
  ASSERT_EQ(built_->plugins().size(), 1u);
  ASSERT_NE(built_->contacts(), nullptr);
  EXPECT_TRUE(built_->agent()->Tools().Get("registry").has_value());

  // A turn with a tool call takes two requests: the first reply asks for the tool, the second is
  // given after the model has seen the tool's result. The replies are queued in that order.
  model_.PushStream(
      {R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_r","type":"function","function":{"name":"registry","arguments":"{\"action\":\"stats\"}"}}]}}]})",
       R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})", "[DONE]"});
  model_.PushStream(Answer("один контакт"));
  Service* svc = built_->service();
  // In this mode the tool runs although no permission callback is attached to the context.
  auto session = svc->CreateSession(Context::Background(), "bypass");
  ASSERT_TRUE(session.has_value());
  auto stream = svc->ChatStream(Context::Background(), session->id, "сколько контактов?", "");
  ASSERT_TRUE(stream.has_value()) << stream.error().What();
  std::string text;
  while (auto r = (*stream)->Recv(Context::Background())) text += r->delta;
  // The text comes from the second reply alone, as the chunks with the tool call carry no content.
  EXPECT_EQ(text, "один контакт");

  ASSERT_EQ(model_.ChatCount(), 2u);
  const std::vector<nlohmann::json> bodies = model_.ChatBodies();
  // The first request shows which tools were offered; the second carries the tool's output back to
  // the model.
  EXPECT_THAT(OfferedTools(bodies[0]), Contains("registry"));
  EXPECT_THAT(bodies[1].dump(), HasSubstr("Реестр: 1 контактов, 1 регионов, 0 проверено, 1 с e-mail."));
}

// The team chat's manifest opens the store and offers the `team_chat` tool;
// the model summarises a room through it and the assistant's call is counted
// as usage of its own.
TEST_F(PluginsBuildTest, TeamChatPluginSummarisesARoomThroughTheTool) {
  env_.Set("QUOREL_TRUST_WORKSPACE_CONFIG", "1");
  ws_.Write("teamchat/plugin.json", R"({"id":"team-chat","name":"Чат команды/друзей","tab":{"position":2}})");
  LogCapture logs;
  Start();
  EXPECT_TRUE(
      logs.Contains("▲ плагин team-chat: манифест активен, хранилище командного чата открыто"));
  EXPECT_TRUE(logs.Contains("▲ плагин включён: team-chat (Чат команды/друзей)"));
  EXPECT_FALSE(logs.Contains("⚠ team-chat"));
  // The store belongs to built_, so the room and its message can be written only after Start.
  teamchat::Store* store = built_->teamchat();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(built_->agent()->Tools().Get("team_chat").has_value());

  teamproto::Room room;
  room.id = "0123456789abcdef";
  room.name = "Проект";
  room.relay_url = "wss://relay.example/ws";
  // Set explicitly because the summary has the assistant read the room; the sending test below
  // leaves this policy at its default.
  room.policy.assistant_read = "enabled";
  ASSERT_TRUE(store->SaveRoom(room).has_value());
  teamproto::RoomEvent e;
  e.id = "e1";
  e.room_id = room.id;
  e.seq = 1;
  e.kind = "text";
  e.author_user_id = store->MyUserID();
  e.body = "релиз в пятницу";
  ASSERT_TRUE(store->SaveEvent(e).has_value());

  model_.PushStream(
      {R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_t","type":"function","function":{"name":"team_chat","arguments":"{\"action\":\"summarize_room\",\"room_id\":\"0123456789abcdef\"}"}}]}}]})",
       R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})", "[DONE]"});
  // The tool makes a model request of its own between the two requests of the turn. That one is
  // answered with plain JSON rather than a stream, so this reply must stand between the two
  // streamed ones.
  model_.PushJson(200, R"({"id":"s","model":"m1","choices":[{"index":0,"message":{"role":"assistant","content":"Релиз назначен на пятницу."},"finish_reason":"stop"}],"usage":{"prompt_tokens":50,"completion_tokens":9}})");
  model_.PushStream(Answer("готово"));
  Service* svc = built_->service();
  auto session = svc->CreateSession(Context::Background(), "bypass");
  ASSERT_TRUE(session.has_value());
  auto stream = svc->ChatStream(Context::Background(), session->id, "о чём комната?", "");
  ASSERT_TRUE(stream.has_value()) << stream.error().What();
  std::string text;
  while (auto r = (*stream)->Recv(Context::Background())) text += r->delta;
  EXPECT_EQ(text, "готово");

  // Two requests for the turn and one for the summary: body 0 offers the tool, body 1 is the
  // summary request with the room's text and its own token limit, body 2 returns the summary to
  // the model.
  ASSERT_EQ(model_.ChatCount(), 3u);
  const std::vector<nlohmann::json> bodies = model_.ChatBodies();
  EXPECT_THAT(OfferedTools(bodies[0]), Contains("team_chat"));
  EXPECT_THAT(bodies[1].dump(), HasSubstr("релиз в пятницу"));
  EXPECT_EQ(bodies[1]["max_tokens"], 2000);
  EXPECT_THAT(bodies[2].dump(), HasSubstr("Релиз назначен на пятницу."));
  // The summary's usage is booked under a fixed session id instead of the chat's session. The
  // single record has 9 output tokens, the completion_tokens of the JSON reply above.
  auto usage = built_->sessions()->UsageForSession(Context::Background(), "teamchat-assistant");
  ASSERT_TRUE(usage.has_value());
  ASSERT_EQ(usage->size(), 1u);
  EXPECT_EQ((*usage)[0].model, "m1");
  EXPECT_EQ((*usage)[0].output_tokens, 9);
  EXPECT_EQ((*usage)[0].source, "summary");
}

// Sending in the user's name passes the permission step like any tool: in a
// manual session the user is asked, a refusal leaves the room's outbox empty
// and the model reads why; an approval queues the message.
TEST_F(PluginsBuildTest, TeamChatSendMessageWaitsForTheUsersPermission) {
  env_.Set("QUOREL_TRUST_WORKSPACE_CONFIG", "1");
  ws_.Write("teamchat/plugin.json", R"({"id":"team-chat","name":"Чат команды/друзей"})");
  Start();
  teamchat::Store* store = built_->teamchat();
  ASSERT_NE(store, nullptr);
  teamproto::Room room;
  room.id = "0123456789abcdef";
  room.name = "Проект";
  room.relay_url = "wss://relay.example/ws";
  ASSERT_TRUE(store->SaveRoom(room).has_value());

  Service* svc = built_->service();
  auto session = svc->CreateSession(Context::Background(), "manual");
  ASSERT_TRUE(session.has_value());
  // Declared outside the loop because both callbacks append to it by reference; the final checks
  // read the requests of both passes.
  std::vector<permissions::Request> asked;
  // The refusal must come first. Both passes share one room and its outbox, so the count goes from
  // 0 to 1; with the approval first, the refused pass would find the approved message still
  // queued.
  for (const bool allow : {false, true}) {
    SCOPED_TRACE(allow);
    model_.PushStream(
        {R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_s","type":"function","function":{"name":"team_chat","arguments":"{\"action\":\"send_message\",\"room_id\":\"0123456789abcdef\",\"text\":\"привет\"}"}}]}}]})",
         R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})", "[DONE]"});
    model_.PushStream(Answer("готово"));
    // The callback stands in for the user's answer. It is carried by the context given to
    // ChatStream, so each turn gets its own answer.
    const Context ctx = permissions::WithPermissionCheck(
        Context::Background(),
        [&asked, allow](const Context&, const permissions::Request& r) -> base::Result<bool> {
          asked.push_back(r);
          return allow;
        });
    auto stream = svc->ChatStream(ctx, session->id, "напиши в комнату привет", "");
    ASSERT_TRUE(stream.has_value()) << stream.error().What();
    // The stream is read to its end so that the tool call is over before the outbox is counted;
    // the text itself does not matter here.
    while ((*stream)->Recv(Context::Background())) {
    }
    EXPECT_EQ(store->PendingOutboxByRoom(room.id).value().size(), allow ? 1u : 0u);
  }
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].tool, "team_chat");
  EXPECT_EQ(asked[0].mode, "manual");
  EXPECT_THAT(asked[0].args, HasSubstr("send_message"));
  // Two turns of two requests each. Body 1 is the second request of the refused turn, the one that
  // tells the model why nothing was sent.
  ASSERT_EQ(model_.ChatCount(), 4u);
  EXPECT_THAT(model_.ChatBodies()[1].dump(), HasSubstr("rejected by permission policy"));
}

// A team-chat store that cannot be opened leaves the team chat off: start-up
// goes on with a warning line, no sync service runs, and the tool, which the
// manifest still activates, tells the model that the store is unavailable.
TEST_F(PluginsBuildTest, AStoreThatCannotBeOpenedLeavesTheTeamChatOff) {
  env_.Set("QUOREL_TRUST_WORKSPACE_CONFIG", "1");
  ws_.Write("teamchat/plugin.json", R"({"id":"team-chat","name":"Чат команды/друзей"})");
  // A folder in the place of the database file makes SQLite fail to open it. It has to exist
  // before Start, when the store is opened.
  std::filesystem::create_directories(ws_.path() / ".quorel/teamchat.db");
  LogCapture logs;
  Start();
  EXPECT_EQ(built_->teamchat(), nullptr);
  EXPECT_EQ(built_->teamchat_sync(), nullptr);
  EXPECT_TRUE(logs.Contains("⚠ хранилище командного чата не открылось: "));
  EXPECT_FALSE(logs.Contains("▲ плагин team-chat: манифест активен"));
  ASSERT_TRUE(built_->agent()->Tools().Get("team_chat").has_value());

  // The arguments are an empty object: the missing store is reported without even an action being
  // named.
  model_.PushStream(
      {R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_l","type":"function","function":{"name":"team_chat","arguments":"{}"}}]}}]})",
       R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})", "[DONE]"});
  model_.PushStream(Answer("чат выключен"));
  Service* svc = built_->service();
  auto session = svc->CreateSession(Context::Background(), "bypass");
  ASSERT_TRUE(session.has_value());
  auto stream = svc->ChatStream(Context::Background(), session->id, "какие комнаты?", "");
  ASSERT_TRUE(stream.has_value()) << stream.error().What();
  while ((*stream)->Recv(Context::Background())) {
  }
  ASSERT_EQ(model_.ChatCount(), 2u);
  EXPECT_THAT(model_.ChatBodies()[1].dump(),
              HasSubstr("team_chat store unavailable in this context"));
}

TEST_F(PluginsBuildTest, WithoutTheManifestThereIsNoRegistryTool) {
  env_.Set("QUOREL_TRUST_WORKSPACE_CONFIG", "1");
  // Two manifests that must not switch anything on: one is valid with an id no provider is
  // registered for, the other is cut off in the middle of its JSON.
  ws_.Write("other/plugin.json", R"({"id":"weather.widget","tab":{"position":2}})");
  ws_.Write("broken/plugin.json", R"({"id":)");
  LogCapture logs;
  Start();
  EXPECT_EQ(built_->contacts(), nullptr);
  EXPECT_FALSE(built_->agent()->Tools().Get("registry").has_value());
  // The unknown id is listed but activates nothing; the broken one is named.
  ASSERT_EQ(built_->plugins().size(), 1u);
  EXPECT_EQ(built_->plugins()[0].id, "weather.widget");
  EXPECT_EQ(built_->teamchat(), nullptr);
  EXPECT_FALSE(logs.Contains("плагин включён"));
  EXPECT_TRUE(logs.Contains(
      fmt::format("⚠ plugin {}: пропущен: ", (ws_.path() / "broken/plugin.json").string())));
  // A broken manifest is reported in the log alone and does not become a start-up warning.
  EXPECT_TRUE(built_->warnings().empty());
}

TEST_F(PluginsBuildTest, AnUntrustedWorkspacesManifestIsRefusedWithAWarning) {
  // The manifest is valid, but the trust variable is not set, which is the one thing that keeps
  // the plugin off here.
  ws_.Write("mailing/plugin.json", R"({"id":"mailing.registry"})");
  LogCapture logs;
  Start();
  EXPECT_EQ(built_->contacts(), nullptr);
  EXPECT_FALSE(built_->agent()->Tools().Get("registry").has_value());
  ASSERT_EQ(built_->warnings().size(), 1u);
  EXPECT_THAT(built_->warnings()[0], HasSubstr("Плагины из рабочей папки не включены"));
  // The refusal is also expected among the service's diagnostics, under a stable code that does
  // not depend on the wording of the warning.
  std::vector<std::string> codes;
  for (const DiagEntry& d : built_->service()->DiagSnapshot()) codes.push_back(d.code);
  EXPECT_THAT(codes, Contains("workspace-config-untrusted-plugin"));
  EXPECT_THAT(logs.Text(), Not(HasSubstr("плагин включён")));
}

}  // namespace
}  // namespace quorel::app
