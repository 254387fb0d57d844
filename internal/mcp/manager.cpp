/*
 * Runs MCP servers as child processes and exchanges JSON-RPC messages with them, one line of text
 * per message. Discovery lists a server's tools, caches them in its Instance and fills tool_map_;
 * Call resolves a full tool name through that map, so discovery has to come first. Processes start
 * on demand through EnsureRunningLocked. A server that fails to start, times out or breaks its
 * output is tombstoned and refused until it is registered again. Locks nest in the order
 * Instance::mu, mu_, catalog_mu; methods ending in Locked expect their caller to hold the matching
 * mutex.
 */
#include "internal/mcp/manager.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/mcp/env.h"
#include "internal/tools/shell/child_env.h"

namespace quorel::mcp {

using base::Context;
using base::Error;
using base::Result;

namespace {

constexpr std::string_view kInitializeParams =
    R"({"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"quorel","version":"0.1.0"}})";
constexpr size_t kStderrTail = 16 << 10;

// The caller cancelled its context (as opposed to a deadline running out):
// the server is not at fault.
bool CallerCancelled(const Context& ctx) {
  auto err = ctx.Err();
  return !err && err.error().Is(base::kCancelled);
}

Error Wrapf(std::string text, const Error& cause) {
  return Error::WithCause(std::move(text) + ": " + cause.What(), cause);
}

// A JSON string field of an object: absent and null read as empty.
Result<std::string> StringField(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Fail("field {} is not a string", base::Quote(key));
  return it->get<std::string>();
}

// is_error is written only if the field is present, so the caller must set it beforehand. One
// malformed part fails the whole result, while a missing content list gives no parts.
Result<std::vector<ContentPart>> DecodeContent(const nlohmann::json& result, bool& is_error) {
  if (!result.is_object()) return base::Fail("result is not an object");
  std::vector<ContentPart> parts;
  if (auto it = result.find("isError"); it != result.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail("isError is not a boolean");
    is_error = it->get<bool>();
  }
  auto content = result.find("content");
  if (content == result.end() || content->is_null()) return parts;
  if (!content->is_array()) return base::Fail("content is not a list");
  for (const nlohmann::json& item : *content) {
    if (!item.is_object()) return base::Fail("content part is not an object");
    ContentPart part;
    QUOREL_ASSIGN_OR_RETURN(part.type, StringField(item, "type"));
    QUOREL_ASSIGN_OR_RETURN(part.text, StringField(item, "text"));
    QUOREL_ASSIGN_OR_RETURN(part.data, StringField(item, "data"));
    QUOREL_ASSIGN_OR_RETURN(part.mime_type, StringField(item, "mimeType"));
    parts.push_back(std::move(part));
  }
  return parts;
}

// The full name joins server and tool with an underscore, which is not unique: server a with tool
// b_c and server a_b with tool c both give a_b_c. MapToolsLocked deals with such clashes.
Result<std::vector<Tool>> DecodeToolList(const nlohmann::json& result, std::string_view server) {
  if (!result.is_object()) return base::Fail("result is not an object");
  std::vector<Tool> tools;
  auto list = result.find("tools");
  if (list == result.end() || list->is_null()) return tools;
  if (!list->is_array()) return base::Fail("tools is not a list");
  for (const nlohmann::json& item : *list) {
    if (!item.is_object()) return base::Fail("tool is not an object");
    Tool tool;
    tool.server = std::string(server);
    QUOREL_ASSIGN_OR_RETURN(tool.name, StringField(item, "name"));
    QUOREL_ASSIGN_OR_RETURN(tool.description, StringField(item, "description"));
    if (auto it = item.find("inputSchema"); it != item.end() && !it->is_null()) {
      tool.input_schema = base::ToJson(*it);
    }
    if (tool.name.empty()) continue;  // nothing could ever call it
    tool.full_name = tool.server + "_" + tool.name;
    tools.push_back(std::move(tool));
  }
  return tools;
}

}  // namespace

// One registered server and its process. Methods copy the shared_ptr under mu_, release mu_, and
// only then lock mu: EnsureRunningLocked and TombstoneLocked take mu_ while holding mu, so the
// reverse nesting could deadlock. The shared_ptr keeps the instance alive for a thread still using
// it after it was replaced or unregistered.
struct Manager::Instance {
  explicit Instance(Server server) : cfg(std::move(server)) {}

  std::vector<Tool> Catalog() const {
    std::lock_guard lock(catalog_mu);
    return catalog;
  }
  size_t CatalogSize() const {
    std::lock_guard lock(catalog_mu);
    return catalog.size();
  }
  void SetCatalog(std::vector<Tool> tools) {
    std::lock_guard lock(catalog_mu);
    catalog = std::move(tools);
  }

  const Server cfg;

  // Held for the whole of every request and every start or stop.
  std::mutex mu;
  std::unique_ptr<base::ChildProcess> proc;  // mu
  uint64_t next_id = 0;                      // mu; never reset, so a restart continues the count

  // Readable without mu, so Status and ListTools never wait behind a request.
  std::atomic<bool> alive{false};
  std::atomic<int> pid{0};
  // Set once the manager no longer holds this instance (unregistered or
  // replaced); such an instance is never started again.
  std::atomic<bool> retired{false};

  mutable std::mutex catalog_mu;  // a leaf lock
  std::vector<Tool> catalog;
};

// With SIGPIPE ignored, writing to a server that has exited returns an error, which RequestLocked
// handles, instead of ending this program.
Manager::Manager(ManagerOptions options) : options_(std::move(options)) { base::IgnoreSigpipe(); }

Manager::~Manager() { StopAll(); }

// Adds a server without starting it. Registering a name again swaps in a new Instance and clears
// the tombstone, which gives a failed server another chance. Name and command are copied first
// because server is moved from before they are used.
void Manager::Register(Server server) {
  std::string name = server.name;
  std::string command = server.command;
  {
    std::lock_guard lock(mu_);
    auto inst = std::make_shared<Instance>(std::move(server));
    auto [it, inserted] = servers_.try_emplace(name, inst);
    if (!inserted) {
      // A thread may already hold the old instance and be waiting for its mutex; the flag makes
      // EnsureRunningLocked refuse it there.
      it->second->retired = true;
      it->second = std::move(inst);
    }
    tomb_.erase(name);
  }
  base::Log("mcp", "registered: {} ({})", name, command);
}

void Manager::RegisterAll(std::span<const Server> servers) {
  for (const Server& server : servers) Register(server);
}

// Sets retired before waiting for inst->mu. A start in progress therefore finishes first and is
// then stopped here, and one that gets the mutex later sees the flag and starts nothing. The wait
// lasts as long as the operation holding the mutex.
void Manager::Unregister(std::string_view name) {
  std::shared_ptr<Instance> inst;
  {
    std::lock_guard lock(mu_);
    if (auto it = servers_.find(name); it != servers_.end()) {
      inst = std::move(it->second);
      servers_.erase(it);
      inst->retired = true;
    }
    if (auto it = tomb_.find(name); it != tomb_.end()) tomb_.erase(it);
    std::erase_if(tool_map_, [&](const auto& item) { return item.second.server == name; });
  }
  if (inst) {
    std::lock_guard lock(inst->mu);
    StopProcessLocked(*inst);
  }
  base::Log("mcp", "unregistered: {}", name);
}

Result<std::shared_ptr<Manager::Instance>> Manager::Lookup(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = servers_.find(name);
  if (it == servers_.end()) return base::Fail("mcp: unknown server {}", base::Quote(name));
  if (auto t = tomb_.find(name); t != tomb_.end()) {
    return base::Fail("mcp {}: tombstoned ({})", name, t->second);
  }
  return it->second;
}

// Needs inst.mu. A failed start tombstones the server unless the caller cancelled; an expired
// deadline does count against the server.
Result<> Manager::EnsureRunningLocked(const Context& ctx, Instance& inst) {
  const std::string& name = inst.cfg.name;
  if (inst.retired) return base::Fail("mcp: unknown server {}", base::Quote(name));
  {
    // The callers looked at tomb_ earlier, but the server may have been tombstoned while this
    // thread waited for inst.mu.
    std::lock_guard lock(mu_);
    if (auto t = tomb_.find(name); t != tomb_.end()) {
      return base::Fail("mcp {}: tombstoned ({})", name, t->second);
    }
  }
  if (inst.alive) {
    if (inst.proc && inst.proc->Running()) return base::Ok();
    // The process died between requests: start a new one rather than let
    // every later call fail on a dead pipe.
    base::Log("mcp", "{}: server process exited; restarting", name);
    StopProcessLocked(inst);
  }
  // A caller that already gave up starts nothing and blames no server.
  QUOREL_RETURN_IF_ERROR(ctx.Err());
  Result<> started = StartLocked(ctx, inst);
  if (!started && !CallerCancelled(ctx)) TombstoneLocked(inst, started.error().What());
  return started;
}

// Launches the process and completes the handshake: initialize must be answered before
// notifications/initialized goes out. The handshake shares ctx with the call that caused the
// start, so it uses up the same deadline. A failed handshake leaves no process behind.
Result<> Manager::StartLocked(const Context& ctx, Instance& inst) {
  const Server& cfg = inst.cfg;
  // What the server could have inherited before any filtering: the report
  // names every secret held back, the system's own provider keys (taken out
  // by ChildEnvironment) as well as the ones the allowlist drops.
  const std::vector<std::string> original =
      options_.environment ? *options_.environment : base::Environ();
  std::vector<std::string> inherited = tools::WithoutSystemCredentials(original);
  // The program is found on the system's own PATH, not on one the server declares.
  auto path = base::LookPath(cfg.command);
  if (!path) return std::unexpected(Wrapf(fmt::format("start {}", cfg.command), path.error()));

  base::ProcessOptions options;
  options.argv.push_back(*path);
  options.argv.insert(options.argv.end(), cfg.args.begin(), cfg.args.end());
  options.env = ServerEnvironment(inherited, cfg.env);
  options.stderr_cap = kStderrTail;
  options.kill_grace = base::Duration::zero();
  std::string report = DroppedSecretsReport(cfg.name, DroppedSecretNames(original, cfg.env));
  if (!report.empty()) base::Log("mcp", "{}", report);

  auto proc = base::ChildProcess::Start(options);
  if (!proc) return std::unexpected(Wrapf(fmt::format("start {}", cfg.command), proc.error()));
  // RequestLocked refuses an instance whose alive is false or whose proc is null, so both are set
  // before the handshake.
  inst.pid = (*proc)->pid();
  inst.proc = std::move(*proc);
  inst.alive = true;

  auto init = RequestLocked(ctx, inst, "initialize", kInitializeParams);
  if (!init) {
    StopProcessLocked(inst);
    return std::unexpected(Wrapf(fmt::format("initialize {}", cfg.name), init.error()));
  }
  NotifyLocked(inst, "notifications/initialized", "{}");
  return base::Ok();
}

// Sends one request and reads lines until the answer with its id arrives. Holding inst.mu keeps a
// single request in flight per process. How it fails decides what happens to the server: a
// cancelled caller or a failed write stops the process but allows a restart, a timeout or a failed
// read tombstones it, and an overlong line or an error reply leaves it running. Callers may still
// tombstone after a failure returned from here, as ListServer does.
Result<nlohmann::json> Manager::RequestLocked(const Context& ctx, Instance& inst,
                                              std::string_view method,
                                              std::optional<std::string_view> params) {
  const std::string& name = inst.cfg.name;
  if (!inst.alive) return base::Fail("mcp {}: server not running", name);
  if (!inst.proc) return base::Fail("mcp {}: not initialized", name);

  const uint64_t id = inst.next_id++;
  // A bad value fails here, before anything is written, so the process stays usable.
  if (params && !nlohmann::json::accept(*params)) {
    return base::Fail("encode request: invalid JSON params for {}", method);
  }
  base::JsonWriter w;
  w.BeginObject().Field("jsonrpc", "2.0").Field("id", id).Field("method", method);
  if (params) w.FieldRaw("params", *params);
  w.EndObject();
  if (auto st = w.status(); !st) return std::unexpected(Wrapf("encode request", st.error()));
  std::string line = w.Take();
  line.push_back('\n');

  // The caller's deadline bounds the wait; without one (or with none left)
  // the request gets its own, still ended by the caller's cancellation.
  Context wait_ctx = ctx;
  base::CancelFunc cancel;
  // A caller with 5 seconds left gets those 5 seconds. The context is set once for the write and
  // all reads, so log lines from the server do not extend the wait.
  if (auto left = ctx.Remaining(); !left || *left <= base::Duration::zero()) {
    std::tie(wait_ctx, cancel) = base::WithTimeout(ctx, options_.request_timeout);
  }
  base::ScopedCancel release(std::move(cancel));

  // Call this only when wait_ctx is done, because error() needs a failed Result. The test is on
  // ctx, not wait_ctx: when the timeout set above runs out, ctx is not cancelled and the server is
  // tombstoned.
  auto wait_ended = [&]() -> Error {
    Error err = wait_ctx.Err().error();
    if (CallerCancelled(ctx)) {
      // The caller gave up: the answer (if any) will never be read, so the
      // process goes, and the next call starts a fresh one.
      StopProcessLocked(inst);
    } else {
      TombstoneLocked(inst, fmt::format("{} timeout", method));
    }
    return base::MakeError(err.Id() ? *err.Id() : base::kDeadlineExceeded, "mcp {} {}: {}", name,
                           method, err.What());
  };

  if (auto wrote = inst.proc->Write(wait_ctx, line); !wrote) {
    if (wait_ctx.Done()) return std::unexpected(wait_ended());
    // The process is gone (its input closed). Forget it so that the next
    // call starts the server again.
    Error err = Wrapf(fmt::format("write {}", method), wrote.error());
    base::Log("mcp", "{}: {}; the server starts again on the next call", name, err.What());
    StopProcessLocked(inst);
    return std::unexpected(std::move(err));
  }

  for (;;) {
    auto got = inst.proc->ReadLine(wait_ctx, options_.max_line);
    if (!got) {
      if (wait_ctx.Done()) return std::unexpected(wait_ended());
      if (got.error().Is(base::kInvalidArgument)) {
        // The line was skipped to its end, so the stream is still in step.
        return base::Fail("mcp {} {}: answer line longer than {} bytes", name, method,
                          options_.max_line);
      }
      Error err = Wrapf(fmt::format("read {}", method), got.error());
      TombstoneLocked(inst, err.What());
      return std::unexpected(std::move(err));
    }
    std::string_view text = base::TrimSpace(*got);
    if (!text.starts_with('{')) continue;  // a log line
    auto msg = base::ParseJson(text);
    if (!msg || !msg->is_object()) continue;
    auto id_it = msg->find("id");
    // Ids go out as unsigned numbers, so a string, negative or fractional id cannot match.
    if (id_it == msg->end() || !id_it->is_number_unsigned()) continue;
    // Skips answers to earlier requests, such as one given up after an overlong line.
    if (id_it->get<uint64_t>() != id) continue;
    if (msg->contains("method")) continue;  // a request of the server's own
    if (auto e = msg->find("error"); e != msg->end() && !e->is_null()) {
      std::string message;
      if (e->is_object() && e->contains("message") && (*e)["message"].is_string()) {
        message = (*e)["message"].get<std::string>();
      } else {
        message = base::ToJson(*e);
      }
      return base::Fail("mcp {} {}: {}", name, method, message);
    }
    auto result = msg->find("result");
    // A reply with neither error nor result gives a null value, which both decoders reject as not
    // an object; the handshake ignores it.
    if (result == msg->end()) return nlohmann::json();
    return std::move(*result);
  }
}

// Sends a message that gets no answer, so it carries no id. It runs under its own timeout instead
// of the caller's context. params must already be valid JSON, as it is not checked here.
void Manager::NotifyLocked(Instance& inst, std::string_view method, std::string_view params) {
  if (!inst.alive || !inst.proc) return;
  base::JsonWriter w;
  w.BeginObject().Field("jsonrpc", "2.0").Field("method", method).FieldRaw("params", params);
  w.EndObject();
  std::string line = w.Take();
  line.push_back('\n');
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), options_.request_timeout);
  base::ScopedCancel release(std::move(cancel));
  (void)inst.proc->Write(ctx, line);  // a lost notification is not an error
}

// The first request has no params, later ones carry the cursor. Cursors a, b, a end the listing
// after three requests, with the tools of the third page kept. A failure on a later page discards
// the pages already read.
Result<std::vector<Tool>> Manager::ListToolsLocked(const Context& ctx, Instance& inst) {
  std::vector<Tool> all;
  std::optional<std::string> params;
  std::set<std::string, std::less<>> cursors_seen;
  // A paged listing is followed by its cursor, within a bound: a server that
  // keeps handing out cursors (or repeats one) cannot hold discovery forever.
  for (int page = 0; page < kMaxToolPages; ++page) {
    QUOREL_ASSIGN_OR_RETURN(nlohmann::json result, RequestLocked(ctx, inst, "tools/list", params));
    auto tools = DecodeToolList(result, inst.cfg.name);
    if (!tools) return std::unexpected(Wrapf("bad tools/list result", tools.error()));
    all.insert(all.end(), std::make_move_iterator(tools->begin()),
               std::make_move_iterator(tools->end()));
    auto next = result.find("nextCursor");
    if (next == result.end() || !next->is_string() || next->get<std::string>().empty()) {
      return all;
    }
    std::string cursor = next->get<std::string>();
    if (!cursors_seen.insert(cursor).second) {
      base::Log("mcp", "{}: tools/list repeated cursor {}; listing ends", inst.cfg.name,
                base::Quote(cursor));
      return all;
    }
    base::JsonWriter w;
    w.BeginObject().Field("cursor", cursor).EndObject();
    params = w.Take();
  }
  base::Log("mcp", "{}: tools/list still paging after {} pages; the rest is left out",
            inst.cfg.name, kMaxToolPages);
  return all;
}

// Needs inst.mu and may be called again on a stopped instance. The cached catalog is left alone,
// so ListTools still offers the tools of a stopped server.
void Manager::StopProcessLocked(Instance& inst) {
  inst.alive = false;
  inst.pid = 0;
  if (!inst.proc) return;
  inst.proc->CloseStdin();
  inst.proc->Terminate(base::Duration::zero());
  inst.proc.reset();
}

// Needs inst.mu and must be called without mu_, which it takes itself. A later reason overwrites
// an earlier one: after a handshake timeout, the longer text from EnsureRunningLocked replaces the
// one set by RequestLocked.
void Manager::TombstoneLocked(Instance& inst, std::string reason) {
  const std::string& name = inst.cfg.name;
  {
    std::lock_guard lock(mu_);
    // A replaced or removed instance must not tombstone its successor.
    auto it = servers_.find(name);
    if (it != servers_.end() && it->second.get() == &inst) tomb_[name] = reason;
  }
  StopProcessLocked(inst);
  base::Log("mcp", "tombstoned {}: {}", name, reason);
}

// nullopt means no listing was obtained, whereas an empty vector is a real answer of no tools.
// Discover relies on this to leave the old mappings in place after a failure.
std::optional<std::vector<Tool>> Manager::ListServer(const Context& ctx, std::string_view name) {
  std::shared_ptr<Instance> inst;
  {
    std::lock_guard lock(mu_);
    if (tomb_.contains(name)) return std::nullopt;
    if (auto it = servers_.find(name); it != servers_.end()) inst = it->second;
  }
  if (!inst) {
    base::Log("mcp", "discover {}: mcp: unknown server {}", name, base::Quote(name));
    return std::nullopt;
  }
  std::lock_guard lock(inst->mu);
  if (auto running = EnsureRunningLocked(ctx, *inst); !running) {
    base::Log("mcp", "discover {}: {}", name, running.error().What());
    return std::nullopt;
  }
  auto tools = ListToolsLocked(ctx, *inst);
  if (!tools) {
    if (!CallerCancelled(ctx)) TombstoneLocked(*inst, "list_tools: " + tools.error().What());
    return std::nullopt;
  }
  inst->SetCatalog(*tools);
  return std::move(*tools);
}

// Needs mu_. Replaces the mappings of one server, so tools it no longer offers disappear. When two
// servers produce the same full name, the one mapped last wins and the clash is logged; a tool
// listed twice by one server is accepted silently.
void Manager::MapToolsLocked(std::string_view server, const std::vector<Tool>& tools) {
  std::erase_if(tool_map_, [&](const auto& item) { return item.second.server == server; });
  for (const Tool& tool : tools) {
    auto [it, inserted] = tool_map_.try_emplace(tool.full_name, ToolRef{tool.server, tool.name});
    if (inserted) continue;
    if (it->second.server != tool.server || it->second.tool != tool.name) {
      base::Log("mcp", "tool name collision: {} of server {} replaces tool {} of server {}",
                tool.full_name, tool.server, it->second.tool, it->second.server);
    }
    it->second = ToolRef{tool.server, tool.name};
  }
}

namespace {

// Runs fn(0) … fn(n-1) on at most `width` threads of their own, each taking
// the next item when it is done, and waits for all. When a thread cannot be
// started the items are run by the threads that did start, or by the caller's
// thread when none did: nothing is skipped and nothing escapes.
template <class Fn>
void RunEach(size_t n, Fn fn, size_t width = SIZE_MAX) {
  auto guarded = [&fn](size_t i) {
    try {
      fn(i);
    } catch (const std::exception& e) {
      base::Log("mcp", "discover: {}", e.what());
    }
  };
  if (n == 1) {
    guarded(0);
    return;
  }
  // Hands out each index once: with n = 5 and width = 2, two threads share items 0 to 4.
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < n; i = next++) guarded(i);
  };
  // Declared after next and worker, so the jthreads are joined before the state they refer to is
  // destroyed. That join is also the wait for all items.
  std::vector<std::jthread> threads;
  const size_t workers = std::min(n, std::max<size_t>(1, width));
  threads.reserve(workers);
  for (size_t t = 0; t < workers; ++t) {
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error& e) {
      base::Log("mcp", "discover: no thread ({}); the started ones take the rest", e.what());
      break;
    }
  }
  if (threads.empty()) worker();
}

}  // namespace

// The vector has its full size before any thread starts and each item writes only its own slot, so
// no lock is needed. A slot whose listing throws stays nullopt.
std::vector<std::optional<std::vector<Tool>>> Manager::ListServers(
    const Context& ctx, const std::vector<std::string>& names) {
  std::vector<std::optional<std::vector<Tool>>> results(names.size());
  RunEach(names.size(), [&](size_t i) { results[i] = ListServer(ctx, names[i]); });
  return results;
}

// Copies the names and lets go of mu_ while servers start and answer, since ListServer takes mu_
// itself. The output follows the order of names, not the order in which servers answered.
std::vector<Tool> Manager::Discover(const Context& ctx) {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, inst] : servers_) {
      if (tomb_.contains(name) || deferred_.contains(name)) continue;
      names.push_back(name);
    }
  }
  auto lists = ListServers(ctx, names);
  std::vector<Tool> out;
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < names.size(); ++i) {
    if (!lists[i]) continue;
    MapToolsLocked(names[i], *lists[i]);
    out.insert(out.end(), lists[i]->begin(), lists[i]->end());
  }
  return out;
}

// Does not look at deferred_, so it can list a deferred server. An empty return stands for a
// failure or for a server without tools.
std::vector<Tool> Manager::DiscoverOne(const Context& ctx, std::string_view name) {
  auto tools = ListServer(ctx, name);
  if (!tools) return {};
  std::lock_guard lock(mu_);
  MapToolsLocked(name, *tools);
  return std::move(*tools);
}

bool Manager::IsEnabled() const {
  std::lock_guard lock(mu_);
  return !servers_.empty();
}

// Answers from the cached catalogs and starts nothing, so a server not yet listed contributes no
// tools. Catalog returns a copy, which is why its elements can be moved out.
std::vector<Tool> Manager::ListTools() const {
  std::vector<Tool> out;
  std::set<std::string, std::less<>> seen;
  std::lock_guard lock(mu_);
  for (const auto& [name, inst] : servers_) {
    for (Tool& tool : inst->Catalog()) {
      if (seen.insert(tool.full_name).second) out.push_back(std::move(tool));
    }
  }
  std::ranges::sort(out, {}, &Tool::full_name);
  return out;
}

// Calls to the same server queue on its mutex, while calls to different servers can run in
// parallel. The tool reference is copied so that mu_ is free during the request.
CallContent Manager::Call(const Context& ctx, std::string_view full_name,
                          std::string_view arguments) {
  ToolRef ref;
  {
    std::lock_guard lock(mu_);
    auto it = tool_map_.find(full_name);
    if (it == tool_map_.end()) {
      return {{}, base::MakeError("mcp: unknown tool {}", base::Quote(full_name))};
    }
    ref = it->second;
  }
  auto inst = Lookup(ref.server);
  if (!inst) return {{}, inst.error()};
  std::lock_guard lock((*inst)->mu);
  if (auto running = EnsureRunningLocked(ctx, **inst); !running) return {{}, running.error()};

  std::string_view args = base::TrimSpace(arguments);
  if (args.empty() || args == "null") args = "{}";
  if (!nlohmann::json::accept(args)) {
    return {{},
            base::MakeError(base::kInvalidArgument,
                            "encode request: tool arguments are not valid JSON")};
  }
  base::JsonWriter w;
  w.BeginObject().Field("name", ref.tool).FieldRaw("arguments", args).EndObject();
  auto result = RequestLocked(ctx, **inst, "tools/call", w.str());
  if (!result) return {{}, result.error()};
  bool is_error = false;
  auto parts = DecodeContent(*result, is_error);
  if (!parts) return {{}, Wrapf("bad tools/call result", parts.error())};
  CallContent out{std::move(*parts), std::nullopt};
  // The tool itself reported failure. The parts are kept beside the error, and their texts are
  // joined without a separator to form its message.
  if (is_error) {
    std::string text;
    for (const ContentPart& part : out.parts) text += part.text;
    out.error = base::MakeError("mcp {}.{}: {}", ref.server, ref.tool, base::TrimSpace(text));
  }
  return out;
}

CallContent Manager::ExecuteContent(const Context& ctx, std::string_view full_name,
                                    std::string_view arguments) {
  return Call(ctx, full_name, arguments);
}

// Flattens the parts to text: a text part "ok " followed by an image gives "ok [image content]".
// Text and error can both be set, as Call keeps the parts of a failed tool.
tools::ToolOutput Manager::Execute(const Context& ctx, std::string_view full_name,
                                   std::string_view arguments) {
  CallContent content = Call(ctx, full_name, arguments);
  std::string text;
  for (const ContentPart& part : content.parts) {
    if (part.type == "image") {
      text += "[image content]";
    } else {
      text += part.text;
    }
  }
  tools::ToolOutput out;
  out.text = std::string(base::TrimSpace(text));
  out.error = std::move(content.error);
  return out;
}

// Takes no instance mutex, so a long request does not hold it up. alive changes only on start and
// stop, so a process that died by itself still shows as running until the next use notices.
std::vector<ServerStatus> Manager::Status() const {
  std::vector<ServerStatus> out;
  std::lock_guard lock(mu_);
  for (const auto& [name, inst] : servers_) {
    ServerStatus st;
    st.name = name;
    st.running = inst->alive;
    st.pid = inst->pid;
    if (auto t = tomb_.find(name); t != tomb_.end()) {
      st.reason = t->second;
      st.tombstoned = !st.reason.empty();
    }
    st.tools = inst->CatalogSize();
    out.push_back(std::move(st));
  }
  return out;
}

// Fills missing catalogs so that ListTools can name the tools of servers that have not run yet.
// Tombstoned servers and those with a cached tool are skipped.
void Manager::EnsureCatalog(const Context& ctx) {
  struct Pending {
    std::string name;
    std::shared_ptr<Instance> inst;
  };
  std::vector<Pending> pending;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, inst] : servers_) {
      if (tomb_.contains(name) || inst->CatalogSize() > 0) continue;
      pending.push_back({name, inst});
    }
  }
  // Each server is probed on a thread of its own, a few at a time: one that
  // hangs costs the others little, and a long list of deferred servers does
  // not start every process at once.
  RunEach(
      pending.size(),
      [&](size_t i) {
        const Pending& p = pending[i];
        // Read before the probe, because a process that was already up must be left running.
        bool was_alive = p.inst->alive;
        std::vector<Tool> tools = DiscoverOne(ctx, p.name);
        if (!tools.empty() && !was_alive) StopProbe(p.name, p.inst);
      },
      kCatalogProbeWidth);
}

// Ends a process started just for its catalog. The catalog and the tool mappings survive, so a
// later Call starts the server again. mu_ is released before inst->mu is taken, to keep the lock
// order.
void Manager::StopProbe(const std::string& name, const std::shared_ptr<Instance>& inst) {
  {
    std::lock_guard lock(mu_);
    auto it = servers_.find(name);
    if (it == servers_.end() || it->second != inst) return;  // re-registered meanwhile
  }
  std::lock_guard lock(inst->mu);
  if (inst->alive) StopProcessLocked(*inst);
}

// Collects the instances under mu_ and stops them without it. Each stop waits for the request in
// progress on that server. Nothing is retired or tombstoned, so a later call would start a server
// again.
void Manager::StopAll() {
  std::vector<std::shared_ptr<Instance>> instances;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, inst] : servers_) instances.push_back(inst);
  }
  for (const auto& inst : instances) {
    std::lock_guard lock(inst->mu);
    if (!inst->alive) continue;
    StopProcessLocked(*inst);
    base::Log("mcp", "stopped: {}", inst->cfg.name);
  }
}

}  // namespace quorel::mcp
