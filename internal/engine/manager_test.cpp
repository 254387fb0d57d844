/*
 * Exercises engine selection, the saved modes file and the fallback walk through a Manager built
 * afresh in each test. Selection tests use candidates without providers, since Resolve looks only
 * at ids and kinds. The walk tests queue replies or errors on fake providers, or record calls in
 * runners, and then check both the result and which engines were reached. File tests work in a
 * temporary folder and read the file back, either as exact text or through a second Manager.
 */
#include "internal/engine/manager.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/testing/temp_dir.h"
#include "internal/provider/http_error.h"
#include "internal/provider/testing/fake_provider.h"

namespace quorel::engine {
namespace {

using provider::testing::FakeProvider;

// Leaves the availability test unset, so the engine counts as available; with the default null
// provider RunLLM skips it.
Candidate Local(std::string id, std::shared_ptr<provider::Provider> p = nullptr) {
  return Candidate{Engine{std::move(id), "Local", std::string(kKindLocal), true}, std::move(p), {}};
}
Candidate Api(std::string id, std::shared_ptr<provider::Provider> p = nullptr) {
  return Candidate{Engine{std::move(id), "API", std::string(kKindAPI), false}, std::move(p), {}};
}

provider::ChatResponse Reply(std::string text) {
  provider::ChatResponse r;
  r.message.role = "assistant";
  r.message.content = std::move(text);
  return r;
}

// Carries the status as a typed cause beside the message, so retry decisions need not depend on
// parsing the text.
base::Error StatusError(int status) {
  return base::Error::WithCause(fmt::format("openai HTTP {}: boom", status),
                                provider::HttpError(status));
}

TEST(EngineManagerTest, UnsetModeIsAutoAndResolvesEveryCandidate) {
  Manager m("");
  m.RegisterFunction({"ocr", "OCR", {Local("local-vlm"), Api("ai-vision")}});
  EXPECT_EQ(m.Mode("ocr"), "auto");
  // Mode does not check that the function exists, whereas Resolve refuses an unknown one.
  EXPECT_EQ(m.Mode("never-registered"), "auto");
  auto got = m.Resolve("ocr");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1].engine.id, "ai-vision");
  EXPECT_EQ(m.Functions()[0].mode, "auto");
}

TEST(EngineManagerTest, ModesSelectCandidatesOrFailWithTheirTexts) {
  Manager m("");
  m.RegisterFunction({"translate", "Перевод", {Api("deepseek"), Api("openai")}});
  m.RegisterFunction({"ocr", "OCR", {Local("local-vlm"), Api("ai-vision")}});

  // Setting "local" succeeds although both engines are of the API kind; the failure appears only
  // when the candidates are resolved.
  ASSERT_TRUE(m.SetMode("translate", "local").has_value());
  EXPECT_EQ(m.Resolve("translate").error().What(), R"(engine: no local engine for "translate")");
  ASSERT_TRUE(m.SetMode("ocr", "ai-vision").has_value());
  ASSERT_EQ(m.Resolve("ocr")->size(), 1u);
  EXPECT_EQ(m.Resolve("ocr")->front().engine.id, "ai-vision");
  EXPECT_EQ(m.Resolve("nope").error().What(), R"(engine: unknown function "nope")");

  // SetMode's texts lack the "engine: " prefix that Resolve puts on its own, so the two sources
  // can be told apart.
  EXPECT_EQ(m.SetMode("nope", "auto").error().What(), R"(unknown function "nope")");
  EXPECT_EQ(m.SetMode("ocr", "polza").error().What(), R"(unknown engine "polza" for "ocr")");
  EXPECT_EQ(m.SetMode("ocr", "").error().What(), R"(unknown engine "" for "ocr")");
  EXPECT_EQ(m.Mode("ocr"), "ai-vision");  // refusals change nothing
}

TEST(EngineManagerTest, SavedFileIsExactAndLoadsBack) {
  base::testing::TempDir dir;
  // Neither folder exists yet, so the first SetMode must create both before it can write.
  const auto path = dir / "nested/.quorel/engines.json";
  Manager m(path);
  m.RegisterFunction({"ocr", "OCR", {Local("local-vlm"), Api("ai-vision")}});
  m.RegisterFunction({"translate", "Перевод", {Api("deepseek")}});
  ASSERT_TRUE(m.SetMode("ocr", "local").has_value());
  // Only "ocr" is listed: a registered function without a stored mode is left out of the file.
  EXPECT_EQ(dir.Read("nested/.quorel/engines.json"),
            "{\n  \"modes\": {\n    \"ocr\": \"local\"\n  }\n}");
  ASSERT_TRUE(m.SetMode("translate", "deepseek").has_value());
  EXPECT_EQ(dir.Read("nested/.quorel/engines.json"),
            "{\n  \"modes\": {\n    \"ocr\": \"local\",\n    \"translate\": \"deepseek\"\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Nothing but the file itself is left in its folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);

  // No function is registered here, which shows that loading and reading modes work without the
  // function table.
  Manager again(path);
  ASSERT_TRUE(again.Load().has_value());
  EXPECT_EQ(again.Mode("translate"), "deepseek");
  EXPECT_EQ(again.Mode("ocr"), "local");
}

TEST(EngineManagerTest, LoadKeepsUnknownEnginesAndRefusesBrokenFiles) {
  base::testing::TempDir dir;
  // The file names an engine the function does not have. Load keeps the entry, Resolve fails on
  // it, and choosing a valid mode recovers.
  dir.Write("engines.json", R"({"modes":{"ocr":"gone-engine"}})");
  Manager m(dir / "engines.json");
  m.RegisterFunction({"ocr", "OCR", {Local("local-vlm")}});
  ASSERT_TRUE(m.Load().has_value());
  EXPECT_EQ(m.Resolve("ocr").error().What(), R"(engine: unknown engine "gone-engine" for "ocr")");
  ASSERT_TRUE(m.SetMode("ocr", "auto").has_value());
  EXPECT_TRUE(m.Resolve("ocr").has_value());

  // Parsing fails before the mode table is touched, so the function still reports "auto".
  dir.Write("broken.json", "{not json");
  Manager broken(dir / "broken.json");
  broken.RegisterFunction({"ocr", "OCR", {Local("local-vlm")}});
  EXPECT_FALSE(broken.Load().has_value());
  EXPECT_EQ(broken.Mode("ocr"), "auto");

  Manager missing(dir / "absent.json");
  EXPECT_TRUE(missing.Load().has_value());
}

TEST(EngineManagerTest, EmptyPathKeepsModesInMemoryOnly) {
  Manager m("");
  m.RegisterFunction({"ocr", "OCR", {Local("local-vlm")}});
  EXPECT_TRUE(m.SetMode("ocr", "local").has_value());
  EXPECT_EQ(m.Mode("ocr"), "local");
}

TEST(EngineManagerTest, FailedSaveKeepsTheModeInMemory) {
  base::testing::TempDir dir;
  // A regular file stands where the parent folder is needed, so creating the folder fails and Save
  // returns an error.
  dir.Write("blocker", "a file where the folder should be");
  Manager m(dir / "blocker/engines.json");
  m.RegisterFunction({"ocr", "OCR", {Local("local-vlm")}});
  EXPECT_FALSE(m.SetMode("ocr", "local").has_value());
  // The table was updated before the save was tried and is not rolled back.
  EXPECT_EQ(m.Mode("ocr"), "local");
}

// Two engines are queued, the first to fail and the second to answer "hello". With 429, 503 or a
// plain error without a status, the walk goes on and "b" answers; with 401 it ends at "a".
TEST(EngineManagerTest, RunLLMFallsBackOnlyOnRetryableErrors) {
  struct Case {
    std::string name;
    base::Error first;
    bool falls_back;
  };
  const std::vector<Case> cases = {
      {"401", StatusError(401), false},
      {"429", StatusError(429), true},
      {"503", StatusError(503), true},
      {"network", base::Error("openai request: connection refused"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = std::make_shared<FakeProvider>("a", "model-a");
    auto b = std::make_shared<FakeProvider>("b", "model-b");
    a->PushChat(std::unexpected(c.first));
    b->PushChat(Reply("hello"));
    Manager m("");
    m.RegisterFunction({"translate", "Перевод", {Api("a", a), Api("b", b)}});
    auto got = m.RunLLM(base::Context::Background(), "translate", provider::ChatRequest{});
    if (c.falls_back) {
      ASSERT_TRUE(got.has_value()) << got.error().What();
      EXPECT_EQ(got->engine, "b");
      // The request came without a model, so this also shows that the default filled in for "a"
      // did not carry over to "b".
      EXPECT_EQ(got->response.message.content, "hello");
      // Each candidate got its own default model.
      EXPECT_EQ(a->Requests().at(0).model, "model-a");
      EXPECT_EQ(b->Requests().at(0).model, "model-b");
    } else {
      ASSERT_FALSE(got.has_value());
      // The first engine's error comes back unchanged, and the empty request list proves the
      // second was not contacted.
      EXPECT_EQ(got.error().What(), c.first.What());
      EXPECT_TRUE(b->Requests().empty());
    }
  }
}

TEST(EngineManagerTest, RunLLMReturnsTheLastErrorAndKeepsAGivenModel) {
  auto a = std::make_shared<FakeProvider>("a", "model-a");
  auto b = std::make_shared<FakeProvider>("b", "model-b");
  // Both statuses are retryable, so the walk reaches the end of the list and the 502 replaces the
  // 500 as the error returned.
  a->PushChat(std::unexpected(StatusError(500)));
  b->PushChat(std::unexpected(StatusError(502)));
  Manager m("");
  m.RegisterFunction({"translate", "Перевод", {Api("a", a), Api("b", b)}});
  provider::ChatRequest req;
  // A model set by the caller is passed to both providers in place of their defaults.
  req.model = "given";
  auto got = m.RunLLM(base::Context::Background(), "translate", req);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().What(), "openai HTTP 502: boom");
  EXPECT_EQ(a->Requests().at(0).model, "given");
  EXPECT_EQ(b->Requests().at(0).model, "given");
}

TEST(EngineManagerTest, CancelledCallStopsWalkingCandidates) {
  auto a = std::make_shared<FakeProvider>("a", "model-a");
  auto b = std::make_shared<FakeProvider>("b", "model-b");
  // The first engine is still called although the context is already cancelled, because RunLLM
  // looks at the context only after a failure. The reply queued on "b" would turn the call into a
  // success if the walk went on.
  a->PushChat(std::unexpected(base::Error(base::kCancelled)));
  b->PushChat(Reply("late"));
  Manager m("");
  m.RegisterFunction({"translate", "Перевод", {Api("a", a), Api("b", b)}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto got = m.RunLLM(ctx, "translate", provider::ChatRequest{});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(b->Requests().empty());
}

TEST(EngineManagerTest, RunMovesOnAfterAnyErrorAndSkipsUnavailable) {
  Manager m("");
  std::vector<std::string> called;
  Candidate failing = Local("local-vlm");
  // Fails with a plain error; Run does not ask whether it is retryable, so the next candidate gets
  // its turn.
  failing.runner = [&](const base::Context&, const std::any&) -> base::Result<RunOutput> {
    called.push_back("local-vlm");
    return base::Fail("local vision unavailable");
  };
  Candidate off = Api("off");
  // The runner below would succeed if called, so the missing "off" in the recorded calls shows
  // that availability is tested before the runner.
  off.engine.available_fn = [] { return false; };
  off.runner = [&](const base::Context&, const std::any&) -> base::Result<RunOutput> {
    called.push_back("off");
    return RunOutput{};
  };
  Candidate cloud = Api("ai-vision");
  cloud.runner = [&](const base::Context&, const std::any& in) -> base::Result<RunOutput> {
    called.push_back("ai-vision");
    // The cast needs the exact stored type. The test therefore passes a std::string, as a bare
    // literal would be held as a character pointer and the cast would throw.
    return RunOutput{std::any_cast<std::string>(in) + "!", "ai-vision"};
  };
  m.RegisterFunction({"vision", "Vision", {failing, off, cloud}});
  auto got = m.Run(base::Context::Background(), "vision", std::string("x"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::any_cast<std::string>(got->value), "x!");
  EXPECT_EQ(got->engine, "ai-vision");
  // Checks order as well as membership: the failed engine first, then the one that answered.
  EXPECT_THAT(called, ::testing::ElementsAre("local-vlm", "ai-vision"));
}

TEST(EngineManagerTest, NoAvailableCandidateIsReported) {
  Manager m("");
  // Has both a provider and a runner, so unavailability is the only reason for either walk to skip
  // it, and both must end in the same text.
  Candidate off = Api("ai-vision", std::make_shared<FakeProvider>());
  off.engine.available_fn = [] { return false; };
  off.runner = [](const base::Context&, const std::any&) -> base::Result<RunOutput> {
    return RunOutput{};
  };
  m.RegisterFunction({"vision", "Vision", {off}});
  EXPECT_EQ(m.Run(base::Context::Background(), "vision", {}).error().What(),
            R"(engine: no available engine for "vision")");
  EXPECT_EQ(m.RunLLM(base::Context::Background(), "vision", {}).error().What(),
            R"(engine: no available engine for "vision")");
}

TEST(EngineManagerTest, FunctionsAreSortedWithAvailabilityAndInfo) {
  Manager m("");
  // Registered out of order on purpose for the check below; the sorted order comes from the map
  // keyed by function id.
  for (const char* id : {"translate", "vision", "correct_text", "ocr", "pdf_extract",
                         "suggest_title", "table_merge"}) {
    m.RegisterFunction({id, id, {Local("local")}});
  }
  Candidate off = Api("ai-vision");
  off.engine.available_fn = [] { return false; };
  // Replaces the "ocr" entry from the loop, so the list keeps seven functions and "ocr" now has
  // two engines.
  m.RegisterFunction({"ocr", "OCR", {Local("local-vlm"), off}});
  std::vector<std::string> ids;
  for (const FunctionSnapshot& f : m.Functions()) ids.push_back(f.id);
  EXPECT_THAT(ids, ::testing::ElementsAre("correct_text", "ocr", "pdf_extract", "suggest_title",
                                          "table_merge", "translate", "vision"));
  // Index 1 is "ocr" in sorted order, right after "correct_text". The assignment converts the
  // snapshot through its to_json overload.
  const nlohmann::json ocr = m.Functions()[1];
  // Keys appear alphabetically because the library's default object type is a sorted map, not
  // because the converters write them so.
  EXPECT_EQ(
      ocr.dump(),
      R"({"engines":[{"available":true,"free":true,"id":"local-vlm","kind":"local","name":"Local"},)"
      R"({"available":false,"free":false,"id":"ai-vision","kind":"api","name":"API"}],)"
      R"("id":"ocr","mode":"auto","name":"OCR"})");
  EXPECT_EQ(m.EngineInfoOf("ocr", "ai-vision"), (Info{"ai-vision", "API", "api", false}));
  EXPECT_FALSE(m.EngineInfoOf("ocr", "nope").has_value());
  EXPECT_FALSE(m.EngineInfoOf("nope", "local").has_value());
}

TEST(EngineManagerConcurrencyTest, OverlappingSavesNeverMixTwoWrites) {
  base::testing::TempDir dir;
  Manager m(dir / "engines.json");
  m.RegisterFunction({"ocr", "OCR", {Local("local-vlm"), Api("ai-vision")}});
  m.RegisterFunction({"vision", "Vision", {Local("local-vlm"), Api("ai-vision")}});
  std::vector<std::thread> threads;
  // Threads 0 and 2 set "ocr", 1 and 3 set "vision", so saves overlap both within one function and
  // across the two.
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 50; ++i) {
        (void)m.SetMode(t % 2 == 0 ? "ocr" : "vision", i % 2 == 0 ? "local" : "ai-vision");
      }
    });
  }
  // All writers must finish before the file is compared with memory. Each thread's last step is i
  // = 49, which is odd, so both functions end on "ai-vision".
  for (std::thread& t : threads) t.join();
  Manager reread(dir / "engines.json");
  ASSERT_TRUE(reread.Load().has_value());
  // The file holds the final state of both functions.
  EXPECT_EQ(reread.Mode("ocr"), m.Mode("ocr"));
  // If an older snapshot could be written after a newer one, the file would disagree with memory
  // here.
  EXPECT_EQ(reread.Mode("vision"), m.Mode("vision"));
  // One entry in the folder means the overlapping saves left no temporary files behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace quorel::engine
