/*
 * Builds three tool records and the handlers behind them, and carries the agent's services to
 * those handlers as values in the call context. The agent stores a service pointer and, for two of
 * the tools, a session id with the With functions; a handler reads its one text argument, fetches
 * its service with the matching FromContext getter and forwards the call. A service that is absent
 * gives an ordinary text answer rather than an error. The context keys are local to this unit, so
 * other code has to go through the With and FromContext pairs.
 */
#include "internal/tools/agent_tools.h"

#include <utility>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/tools/schema.h"

namespace quorel::tools {
namespace {

const base::ContextKey<SelfDiagnoser*> kSelfDiagnoserKey;
const base::ContextKey<ToolSearcher*> kToolSearcherKey;
const base::ContextKey<SkillLoader*> kSkillLoaderKey;
// Diagnosis and tool search keep their session ids under separate keys, so the two ids can differ
// within one context.
const base::ContextKey<std::string> kDiagnoseSessionKey;
const base::ContextKey<std::string> kToolSearchSessionKey;

// The context stores the pointer itself, so the lookup yields a pointer to a pointer. An absent
// key and a stored nullptr both come out as nullptr, which leaves the handlers a single case to
// test.
template <class T>
T* PointerFrom(const base::Context& ctx, const base::ContextKey<T*>& key) {
  T* const* value = ctx.Value(key);
  return value == nullptr ? nullptr : *value;
}

// Returns a copy, so the text does not depend on the context's lifetime. An absent id looks the
// same as an empty one.
std::string TextFrom(const base::Context& ctx, const base::ContextKey<std::string>& key) {
  const std::string* value = ctx.Value(key);
  return value == nullptr ? std::string() : *value;
}

// Reads one text field of an argument object the way a record is filled from
// JSON: blank text is unreadable, null is an empty record, and any other
// value than an object, or a field of another type, is unreadable.
base::Result<std::string> ReadTextArg(std::string_view args, std::string_view key) {
  std::string_view trimmed = base::TrimSpace(args);
  if (trimmed.empty()) return base::Fail(base::kInvalidArgument, "invalid args: empty input");
  // Null has to be caught before the decoder runs. The empty text then means "all" for
  // self_diagnose, an empty query for tool_search and a refused name for skill.
  if (trimmed == "null") return std::string();
  QUOREL_ASSIGN_OR_RETURN(base::ArgsDecoder decoder, base::ArgsDecoder::Parse(args));
  // Starts empty, so a key that is not there reads as empty text: {} gives "", while {"scope":7}
  // is an error.
  std::string value;
  QUOREL_RETURN_IF_ERROR(decoder.Get(key, value));
  return value;
}

constexpr std::string_view kSelfDiagnoseDescription =
    "Inspect your own runtime state: context fill %, prefix-cache miss cause, loop warnings "
    "(doom/streaks), open known issues from the registry. Call this when you suspect context "
    "pressure, repeated failures, or want to self-correct before making changes.";

constexpr std::string_view kToolSearchDescription =
    "Find a tool you cannot see. The request carries built-in tools and the module tools already "
    "found; installed applications (documents, PDF, images, video, design) expose hundreds more "
    "that are hidden until you ask. Describe the work in plain words; you get up to 10 tool names "
    "with one-line descriptions, and they become callable in this session. If nothing matches, "
    "say so to the person — do not perform the work by other means and call it done.";

constexpr std::string_view kSkillDescription =
    "Load the full instructions of an installed skill. The SKILLS section of the system prompt "
    "lists the available names and what each covers; when the task matches one, call this with "
    "its name before starting. The body comes back as the tool result and stays in this "
    "conversation.";

// Bad arguments do not stop a diagnosis: an unreadable, missing or empty scope becomes "all". A
// scope that was read is not compared with the values listed in the schema, so the diagnoser
// receives unknown names as well.
ToolOutput SelfDiagnoseHandler(const base::Context& ctx, std::string_view args) {
  base::Result<std::string> scope = ReadTextArg(args, "scope");
  std::string chosen = scope && !scope->empty() ? *scope : "all";
  SelfDiagnoser* diagnoser = SelfDiagnoserFromContext(ctx);
  if (diagnoser == nullptr) return "self_diagnose unavailable (no agent attached)";
  return diagnoser->SelfDiagnose(DiagnoseSessionIDFromContext(ctx), chosen);
}

// The query is checked before the service, so unreadable arguments get the usage hint even with no
// agent attached. An empty query counts as readable and is forwarded.
ToolOutput ToolSearchHandler(const base::Context& ctx, std::string_view args) {
  base::Result<std::string> query = ReadTextArg(args, "query");
  if (!query) return R"(tool_search: the query could not be read; pass {"query": "..."})";
  ToolSearcher* searcher = ToolSearcherFromContext(ctx);
  if (searcher == nullptr) return "tool_search unavailable (no agent attached)";
  // The searcher's result is passed on with its error, so a failed search is a failed call.
  return searcher->ToolSearch(ToolSearchSessionFromContext(ctx), *query);
}

ToolOutput SkillHandler(const base::Context& ctx, std::string_view args) {
  base::Result<std::string> name = ReadTextArg(args, "name");
  if (!name) return R"(skill: the arguments could not be read; pass {"name": "..."})";
  // Stops here so that the loader is not asked for a nameless skill.
  if (name->empty()) return "skill: name is empty; use a name from the SKILLS section";
  SkillLoader* loader = SkillLoaderFromContext(ctx);
  if (loader == nullptr) return "skill unavailable (no agent attached)";
  base::Result<std::string> body = loader->LoadSkill(*name);
  // A load failure becomes plain text, so the model reads it as a normal result instead of a
  // failed call.
  if (!body) return "skill: " + body.error().What();
  return std::move(*body);
}

}  // namespace

// The given ctx stays as it was; callers must go on with the returned context to see the value.
base::Context WithSelfDiagnoser(const base::Context& ctx, SelfDiagnoser* diagnoser) {
  return base::WithValue(ctx, kSelfDiagnoserKey, diagnoser);
}
SelfDiagnoser* SelfDiagnoserFromContext(const base::Context& ctx) {
  return PointerFrom(ctx, kSelfDiagnoserKey);
}
base::Context WithToolSearcher(const base::Context& ctx, ToolSearcher* searcher) {
  return base::WithValue(ctx, kToolSearcherKey, searcher);
}
ToolSearcher* ToolSearcherFromContext(const base::Context& ctx) {
  return PointerFrom(ctx, kToolSearcherKey);
}
base::Context WithSkillLoader(const base::Context& ctx, SkillLoader* loader) {
  return base::WithValue(ctx, kSkillLoaderKey, loader);
}
SkillLoader* SkillLoaderFromContext(const base::Context& ctx) {
  return PointerFrom(ctx, kSkillLoaderKey);
}
base::Context WithDiagnoseSessionID(const base::Context& ctx, std::string session_id) {
  return base::WithValue(ctx, kDiagnoseSessionKey, std::move(session_id));
}
std::string DiagnoseSessionIDFromContext(const base::Context& ctx) {
  return TextFrom(ctx, kDiagnoseSessionKey);
}
base::Context WithToolSearchSession(const base::Context& ctx, std::string session_id) {
  return base::WithValue(ctx, kToolSearchSessionKey, std::move(session_id));
}
std::string ToolSearchSessionFromContext(const base::Context& ctx) {
  return TextFrom(ctx, kToolSearchSessionKey);
}

// The schema key has to stay equal to the key SelfDiagnoseHandler reads; the compiler does not tie
// the two strings together.
Tool SelfDiagnoseTool() {
  return Tool{
      .name = "self_diagnose",
      .description = std::string(kSelfDiagnoseDescription),
      .input_schema = SchemaRecord()
                          .Field("scope,omitempty", SchemaType::String())
                          .Desc("диапазон отчёта: context|cache|issues|loop|all")
                          .Schema(),
      .handler = SelfDiagnoseHandler,
      .risk = std::string(kRiskLow),
      .side_effect = "read-only introspection of agent state",
      .idempotent = true,
      .recoverable = true,
  };
}

Tool ToolSearchTool() {
  return Tool{
      .name = "tool_search",
      .description = std::string(kToolSearchDescription),
      .input_schema = SchemaRecord()
                          .Field("query", SchemaType::String())
                          .Desc("what you want to do, in plain words")
                          .Schema(),
      .handler = ToolSearchHandler,
      .risk = std::string(kRiskLow),
      .side_effect = "reads the tool catalog and widens this session's visible tools",
      .idempotent = true,
      .recoverable = true,
  };
}

// Unlike scope, name carries no omitempty, in line with SkillHandler turning an empty name away.
Tool SkillTool() {
  return Tool{
      .name = "skill",
      .description = std::string(kSkillDescription),
      .input_schema = SchemaRecord()
                          .Field("name", SchemaType::String())
                          .Desc("skill name from the SKILLS section")
                          .Schema(),
      .handler = SkillHandler,
      .risk = std::string(kRiskLow),
      .side_effect = "reads an instruction file from the skills folder",
      .idempotent = true,
      .recoverable = true,
  };
}

}  // namespace quorel::tools
