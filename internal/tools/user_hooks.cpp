/*
 * Loads hook commands from JSON files, runs them as child processes at five events and turns the
 * end of each process into a HookOutcome. Load reads the per-user file and then, if trusted, the
 * workspace file; LoadFile checks a file's shape as a whole before it fills the per-event lists.
 * The public wrappers fill a payload and hand it to Run, which picks the entries whose matcher
 * fits and passes them to RunOne. RunOne encodes the payload, sets the time limit and calls the
 * runner. The run methods are const and read what Load left behind, so loading comes first.
 */
#include "internal/tools/user_hooks.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include <re2/re2.h>

#include "internal/apppaths/apppaths.h"
#include "internal/apppaths/workspace_trust.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/tools/shell/child_env.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;

// The order must be that of HookEvent: a position here is cast to the enum and back, and the same
// number indexes events_. A new event needs a change in the enum, here and in the size of events_.
constexpr std::array<std::string_view, 5> kEventNames = {"SessionStart", "UserPromptSubmit",
                                                         "PreToolUse", "PostToolUse", "Stop"};
constexpr std::string_view kTrustVariable = "QUOREL_TRUST_WORKSPACE_CONFIG";
constexpr std::string_view kHooksFile = "hooks.json";
// A hooks file larger than this is not configuration.
constexpr size_t kMaxHooksFileBytes = 1 << 20;
// Used when an entry gives no timeout, or one of zero or less.
constexpr std::chrono::seconds kDefaultLimit{10};
// Longer timeouts are cut to this, because the caller waits while a hook runs.
constexpr std::chrono::seconds kMaxLimit{60};
// Hook output ends up in logs and, for prompt hooks, before the user's message.
constexpr size_t kStdoutCap = 256 << 10;
constexpr size_t kStderrCap = 64 << 10;

size_t Index(HookEvent event) { return static_cast<size_t>(event); }

// stat follows symbolic links, so a link to a folder counts as one; an empty path or a failing
// stat gives false.
bool IsDirectory(const fs::path& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The decoder's message without its "invalid args: " lead.
std::string DecodeMessage(const base::Error& e) {
  std::string_view text = e.What();
  constexpr std::string_view kLead = "invalid args: ";
  if (text.starts_with(kLead)) text.remove_prefix(kLead.size());
  return std::string(text);
}

}  // namespace

std::string_view HookEventName(HookEvent event) { return kEventNames[Index(event)]; }

// The position of the matching name is the enum value, which is why the loop index can be cast.
std::optional<HookEvent> ParseHookEvent(std::string_view name) {
  for (size_t i = 0; i < kEventNames.size(); ++i) {
    if (kEventNames[i] == name) return static_cast<HookEvent>(i);
  }
  return std::nullopt;
}

base::Result<std::string> EncodeHookPayload(const HookPayload& payload) {
  // Arguments that are not JSON still reach the hooks, as a string: a hook
  // that blocks everything must see this call too.
  const bool input_is_json =
      payload.tool_input.empty() || base::ParseJson(payload.tool_input).has_value();
  base::JsonWriter w;
  w.BeginObject()
      .Field("session_id", payload.session_id)
      .Field("cwd", payload.cwd)
      .Field("event", payload.event);
  if (!payload.tool_name.empty()) w.Field("tool_name", payload.tool_name);
  if (!payload.tool_input.empty()) {
    if (input_is_json) {
      // FieldRaw puts the text in unquoted, so invalid JSON here would spoil the whole payload;
      // that is what the check above prevents. A broken text such as {"a": takes the other branch
      // and arrives as a quoted string.
      w.FieldRaw("tool_input", payload.tool_input);
    } else {
      w.Field("tool_input", payload.tool_input);
    }
  }
  if (!payload.tool_result.empty()) w.Field("tool_result", payload.tool_result);
  if (!payload.prompt.empty()) w.Field("prompt", payload.prompt);
  if (payload.stop_hook_active) w.Field("stop_hook_active", true);
  w.EndObject();
  // The writer's status is looked at once, after the last field and before the text is taken.
  QUOREL_RETURN_IF_ERROR(w.status());
  return w.Take();
}

base::Result<base::ProcessResult> RunShellHookCommand(const base::Context& ctx,
                                                      const HookCommand& command) {
  base::ProcessOptions options;
  // The command is a single argument of sh -c, so pipes, redirections and variables in it are
  // handled by the shell.
  options.argv = {"/bin/sh", "-c", command.command};
  options.env = ChildEnvironment();
  // With an empty or vanished folder the option stays unset, so the hook can still be started.
  if (IsDirectory(command.dir)) options.dir = command.dir;
  options.stdin_data = command.stdin_text;
  options.stdout_cap = kStdoutCap;
  options.stderr_cap = kStderrCap;
  options.timeout = command.limit;
  return base::RunProcess(ctx, options);
}

bool TrustSwitchOn(std::string_view value) {
  std::string v = base::ToLowerAscii(base::TrimSpace(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool WorkspaceConfigTrusted() {
  // getenv needs a zero-terminated string, which a string_view does not promise, hence the copy.
  const char* value = std::getenv(std::string(kTrustVariable).c_str());
  return value != nullptr && TrustSwitchOn(value);
}

HookLoadOptions HookLoadOptionsFor(const fs::path& workspace) {
  HookLoadOptions options;
  // Without a user configuration folder user_file stays empty, and Load then skips the per-user
  // file.
  if (apppaths::UserConfigDir()) options.user_file = apppaths::UserDir() / kHooksFile;
  options.workspace = workspace;
  // Either source of trust is enough; the stored trust is asked only when the switch is off.
  options.trust_workspace = WorkspaceConfigTrusted() || apppaths::UserTrustsWorkspace(workspace);
  return options;
}

UserHooks::~UserHooks() = default;

std::unique_ptr<UserHooks> UserHooks::LoadHooks(const fs::path& workspace) {
  return Load(HookLoadOptionsFor(workspace));
}

std::unique_ptr<UserHooks> UserHooks::Load(const HookLoadOptions& options,
                                           HookCommandRunner runner) {
  // make_unique needs a public constructor; the private Token parameter marks it as meant for the
  // class's own use.
  auto hooks = std::make_unique<UserHooks>(Token{});
  hooks->workspace_ = options.workspace;
  // An empty function, the default argument, selects the real shell runner.
  hooks->runner_ = runner ? std::move(runner) : HookCommandRunner(RunShellHookCommand);
  // The per-user file is read first, so its commands stand before the workspace's in each event's
  // list and run before them.
  if (!options.user_file.empty()) hooks->LoadFile(options.user_file);
  if (options.workspace.empty()) return hooks;

  fs::path workspace_file = options.workspace / ".quorel" / kHooksFile;
  // Happens when the per-user file is itself the .quorel/hooks.json of this workspace. Reading it
  // again would run each of its commands twice. As the user's own file it stays loaded without
  // workspace trust, and no warning is given. The paths are compared as normalized text, without
  // asking the file system.
  if (!options.user_file.empty() &&
      workspace_file.lexically_normal() == options.user_file.lexically_normal()) {
    return hooks;  // one file, already read
  }
  if (options.trust_workspace) {
    // Beneath the workspace: a linked .quorel leading out of it is not read.
    hooks->LoadFile(workspace_file,
                    base::FileBeneath{options.workspace, fs::path(".quorel") / kHooksFile});
  } else if (base::Exists(workspace_file)) {
    // The file is there but not trusted: its content stays unread, and the user is told its path
    // and the variable that turns it on.
    std::string warning = fmt::format(
        "Команды хуков из {} не подключены: файл лежит в рабочей папке и мог приехать из чужого "
        "репозитория, а хук — это команда, которая запускается на этой машине. Если это ваш файл "
        "— выставьте {}=1.",
        workspace_file.string(), kTrustVariable);
    base::LogLine("⚠ " + warning);
    // Moves the text away, so the log line above has to come first.
    hooks->warnings_.push_back(std::move(warning));
  }
  return hooks;
}

void UserHooks::LoadFile(const fs::path& path, std::optional<base::FileBeneath> beneath) {
  const std::string name = path.string();
  base::Result<std::string> content = beneath ? base::ReadFile(*beneath, kMaxHooksFileBytes)
                                              : base::ReadFile(path, kMaxHooksFileBytes);
  if (!content) {
    // Having no hooks file is the normal case and not a problem to report.
    if (content.error().Is(base::kNotFound)) return;
    problems_.push_back(fmt::format("{}: cannot be read: {}", name, content.error().What()));
    return;
  }
  // Returns void, so "return invalid(...)" records the problem and leaves LoadFile in one
  // statement, with nothing of the file loaded.
  auto invalid = [&](std::string_view why) {
    problems_.push_back(fmt::format("{}: not valid JSON: {}", name, why));
  };
  base::Result<nlohmann::json> parsed = base::ParseJson(*content);
  if (!parsed) return invalid(parsed.error().What());
  if (!parsed->is_object()) return invalid("the top level must be an object of event lists");

  // The whole file must have the right shape before anything of it is used.
  struct Raw {
    // One entry as read, before its event name and matcher are checked. The index is its place in
    // the event's list and serves the messages, as in "PreToolUse[2]".
    std::string event;
    size_t index;
    std::string matcher;
    std::string command;
    int timeout;
  };
  std::vector<Raw> raw;
  for (const auto& [event, list] : parsed->items()) {
    // A null list counts as an empty one.
    if (list.is_null()) continue;
    if (!list.is_array()) return invalid(fmt::format("{} must be a list of hook entries", event));
    for (size_t i = 0; i < list.size(); ++i) {
      const nlohmann::json& item = list[i];
      if (item.is_null()) {
        // A null entry is kept as an empty one, so it is reported below as having no command and
        // does not reject the file.
        raw.push_back({event, i, "", "", 0});
        continue;
      }
      if (!item.is_object()) return invalid(fmt::format("{}[{}] must be an object", event, i));
      // The decoder works on JSON text, so the parsed item is written out again to get its type
      // checks and messages.
      base::Result<base::ArgsDecoder> decoder = base::ArgsDecoder::Parse(item.dump());
      if (!decoder)
        return invalid(fmt::format("{}[{}]: {}", event, i, DecodeMessage(decoder.error())));
      Raw entry{event, i, "", "", 0};
      // The braces run all three Get calls, from left to right, before the loop starts; the loop
      // then reports the first error in that order.
      for (base::Result<> r :
           {decoder->Get("matcher", entry.matcher), decoder->Get("command", entry.command),
            decoder->Get("timeout", entry.timeout)}) {
        if (!r) return invalid(fmt::format("{}[{}]: {}", event, i, DecodeMessage(r.error())));
      }
      raw.push_back(std::move(entry));
    }
  }

  // An unknown event is reported once per key, even when its list is empty, and the rest of the
  // file still loads. Its list had to pass the shape check above all the same.
  for (const auto& [event, list] : parsed->items()) {
    if (ParseHookEvent(event)) continue;
    problems_.push_back(fmt::format(
        "{}: unknown event {} (known: SessionStart, UserPromptSubmit, PreToolUse, PostToolUse, "
        "Stop)",
        name, base::Quote(event)));
  }
  // From here on a fault costs just the entry it is in: it is noted in problems_ and the loop goes
  // on.
  for (Raw& r : raw) {
    std::optional<HookEvent> event = ParseHookEvent(r.event);
    if (!event) continue;
    std::string command(base::TrimSpace(r.command));
    if (command.empty()) {
      problems_.push_back(fmt::format("{}: {}[{}] has no command", name, r.event, r.index));
      continue;
    }
    Entry entry{r.matcher, std::move(command), r.timeout, nullptr};
    // An empty matcher and "*" mean every tool and leave re null. "*" has to be singled out
    // because it is not a valid regular expression by itself.
    if (!r.matcher.empty() && r.matcher != "*") {
      RE2::Options re_options;
      // RE2 would otherwise write its own log line for a bad pattern; the error goes into
      // problems_ instead.
      re_options.set_log_errors(false);
      auto re = std::make_shared<const RE2>(r.matcher, re_options);
      if (!re->ok()) {
        problems_.push_back(fmt::format("{}: {}[{}] matcher {} is not a regexp: {}", name, r.event,
                                        r.index, base::Quote(r.matcher), re->error()));
        continue;
      }
      entry.re = std::move(re);
    }
    // Appending keeps the file's order, which is the order in which Run starts the commands.
    events_[Index(*event)].push_back(std::move(entry));
  }
}

bool UserHooks::Enabled(HookEvent event) const { return !events_[Index(event)].empty(); }

std::vector<HookOutcome> UserHooks::Run(const base::Context& ctx, HookEvent event,
                                        std::string_view tool_name, HookPayload payload) const {
  std::vector<HookOutcome> outcomes;
  const std::vector<Entry>& entries = events_[Index(event)];
  // Returns before the payload is touched, so an event without hooks costs next to nothing.
  if (entries.empty()) return outcomes;
  payload.event = std::string(HookEventName(event));
  if (!tool_name.empty()) payload.tool_name = std::string(tool_name);
  // A cwd set by the caller is kept; the workspace is just the default.
  if (payload.cwd.empty()) payload.cwd = workspace_.string();
  for (const Entry& entry : entries) {
    // PartialMatch is not anchored: the matcher "Edit" also fits a tool named "MultiEdit", while
    // "^Edit$" does not. For events without a tool the text tested is empty, so an entry with the
    // matcher "Bash" is left out there.
    bool matches = entry.re == nullptr || RE2::PartialMatch(tool_name, *entry.re);
    if (matches) outcomes.push_back(RunOne(ctx, entry, payload));
  }
  return outcomes;
}

HookOutcome UserHooks::RunOne(const base::Context& ctx, const Entry& entry,
                              const HookPayload& payload) const {
  HookOutcome outcome;
  outcome.command = entry.command;
  base::Result<std::string> encoded = EncodeHookPayload(payload);
  if (!encoded) {
    outcome.error = "payload could not be encoded: " + encoded.error().What();
    // A PreToolUse hook that cannot be asked refuses the call: a user's hook
    // is never bypassed.
    if (payload.event == "PreToolUse") {
      outcome.block = true;
      outcome.reason = "the call could not be shown to the hook (" + encoded.error().What() + ")";
    }
    return outcome;
  }
  // A timeout of 0 or -5 gives 10 seconds, 45 stays 45, and 300 becomes 60.
  std::chrono::seconds limit = entry.timeout_seconds <= 0 ? kDefaultLimit
                               : entry.timeout_seconds > kMaxLimit.count()
                                   ? kMaxLimit
                                   : std::chrono::seconds(entry.timeout_seconds);
  base::Result<base::ProcessResult> ran =
      runner_(ctx, HookCommand{entry.command, std::move(*encoded), limit, workspace_});
  // The command never started, so there is no exit code to judge; the failure is described in
  // error and block stays false.
  if (!ran) {
    outcome.error = "could not run: " + ran.error().What();
    return outcome;
  }
  outcome.output = std::string(base::TrimSpace(ran->out));
  std::string err(base::TrimSpace(ran->err));
  const bool exited = ran->end == base::ProcessEnd::kExited;
  if (exited && ran->exit_code == 0) {
    // Standard error of a successful hook is kept here too, so a non-empty error does not by
    // itself mean that the hook failed.
    outcome.error = std::move(err);
  } else if (ran->end == base::ProcessEnd::kTimedOut && !ctx.Done()) {
    // The context is still alive, so it was the hook's own limit that ran out; the text shows the
    // limit after clamping.
    outcome.error = "timed out after " + base::FormatDuration(limit);
  } else if (ran->end == base::ProcessEnd::kTimedOut || ran->end == base::ProcessEnd::kCancelled) {
    // A timeout seen when the context is already done is put down to the end of the turn, not to a
    // slow hook.
    outcome.error = "cancelled with the turn";
  } else if (exited && ran->exit_code == 2) {
    outcome.block = true;
    // The first text that is not empty wins: standard error, then standard output, then a fixed
    // phrase, so a block has a reason even from a silent hook.
    outcome.reason = !err.empty()              ? err
                     : !outcome.output.empty() ? outcome.output
                                               : std::string("hook exited with code 2");
  } else if (exited) {
    // Exit codes other than 0 and 2 do not block. A mistyped command ends up here, since the shell
    // itself starts and then exits with 127.
    outcome.error = fmt::format("exited with code {}: {}", ran->exit_code, err);
  } else {
    outcome.error = fmt::format("killed by signal {}: {}", ran->signal, err);
  }
  return outcome;
}

std::vector<HookOutcome> UserHooks::RunSessionStart(const base::Context& ctx,
                                                    std::string_view session_id) const {
  HookPayload payload;
  payload.session_id = std::string(session_id);
  // No tool is involved, so matchers are tested against "".
  return Run(ctx, HookEvent::kSessionStart, "", std::move(payload));
}

std::vector<HookOutcome> UserHooks::RunUserPromptSubmit(const base::Context& ctx,
                                                        std::string_view session_id,
                                                        std::string_view prompt) const {
  HookPayload payload;
  payload.session_id = std::string(session_id);
  payload.prompt = std::string(prompt);
  return Run(ctx, HookEvent::kUserPromptSubmit, "", std::move(payload));
}

std::vector<HookOutcome> UserHooks::RunPreToolUse(const base::Context& ctx,
                                                  std::string_view session_id,
                                                  std::string_view tool_name,
                                                  std::string_view tool_input) const {
  HookPayload payload;
  payload.session_id = std::string(session_id);
  payload.tool_input = std::string(tool_input);
  // The tool name goes in as an argument and not in the payload, because Run both matches it and
  // copies it into the payload.
  return Run(ctx, HookEvent::kPreToolUse, tool_name, std::move(payload));
}

std::vector<HookOutcome> UserHooks::RunPostToolUse(const base::Context& ctx,
                                                   std::string_view session_id,
                                                   std::string_view tool_name,
                                                   std::string_view tool_input,
                                                   std::string_view tool_result) const {
  HookPayload payload;
  payload.session_id = std::string(session_id);
  payload.tool_input = std::string(tool_input);
  payload.tool_result = std::string(tool_result);
  return Run(ctx, HookEvent::kPostToolUse, tool_name, std::move(payload));
}

std::vector<HookOutcome> UserHooks::RunStop(const base::Context& ctx, std::string_view session_id,
                                            bool stop_hook_active) const {
  HookPayload payload;
  payload.session_id = std::string(session_id);
  // Just passed on to the hook, which can use it to decide its answer; Run does not act on it.
  payload.stop_hook_active = stop_hook_active;
  return Run(ctx, HookEvent::kStop, "", std::move(payload));
}

}  // namespace quorel::tools
