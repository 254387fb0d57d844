/*
 * Plays prepared answers in place of a model. Chat and ChatStream both take their script from
 * Next, which chooses it and records the request under the mutex; pauses, hangs and sends then
 * work on the caller's own copy, outside the lock. The script makers fill the stream events and
 * the plain reply with the same content, so a script suits either kind of call.
 */
#include "internal/agent/testing/scripted_provider.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace quorel::agent::testing {

Script TextScript(std::string text, std::string model) {
  Script s;
  // Copies the text, since the reply below takes the original by move; the model name is handled
  // the same way.
  s.events.push_back({{}, provider::TextDelta{text}});
  s.events.push_back(
      {{}, provider::StreamFinish{{.input_tokens = 10, .output_tokens = 5}, model, "scripted"}});
  s.reply.message.role = "assistant";
  s.reply.message.content = std::move(text);
  s.reply.usage = {.input_tokens = 10, .output_tokens = 5};
  s.reply.model = std::move(model);
  s.reply.provider = "scripted";
  return s;
}

// The arguments are copied into the event first and moved into the reply last; swapping the two
// would leave the event with moved-from strings.
Script ToolScript(std::string id, std::string tool, std::string args) {
  Script s;
  provider::ToolCallBlock block{.id = id, .type = "function", .function = {tool, args}};
  s.events.push_back({{}, block});
  s.events.push_back(
      {{}, provider::StreamFinish{{.input_tokens = 10, .output_tokens = 5}, "m", "scripted"}});
  s.reply.message.role = "assistant";
  s.reply.message.tool_calls.push_back(
      {.id = std::move(id), .type = "function", .function = {std::move(tool), std::move(args)}});
  s.reply.usage = {.input_tokens = 10, .output_tokens = 5};
  return s;
}

provider::ToolCall Call(std::string id, std::string tool, std::string args) {
  return {.id = std::move(id), .type = "function", .function = {std::move(tool), std::move(args)}};
}

// Gives one event per call and keeps the order in both the stream and the reply. An empty list
// leaves just the finish event.
Script BatchScript(const std::vector<provider::ToolCall>& calls) {
  Script s;
  for (const provider::ToolCall& c : calls) {
    s.events.push_back(
        {{}, provider::ToolCallBlock{.id = c.id, .type = "function", .function = c.function}});
    s.reply.message.tool_calls.push_back(c);
  }
  s.events.push_back(
      {{}, provider::StreamFinish{{.input_tokens = 10, .output_tokens = 5}, "m", "scripted"}});
  s.reply.message.role = "assistant";
  s.reply.usage = {.input_tokens = 10, .output_tokens = 5};
  return s;
}

ScriptedProvider::ScriptedProvider(std::string name, std::string default_model)
    : name_(std::move(name)),
      default_model_(std::move(default_model)),
      fallback_(TextScript("ok")) {}

void ScriptedProvider::Push(Script script) {
  std::lock_guard lock(mu_);
  scripts_.push_back(std::move(script));
}

void ScriptedProvider::SetFallback(Script script) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(script);
}

// Returns a copy made under the lock, so a test can inspect it while other calls are still adding
// requests.
std::vector<provider::ChatRequest> ScriptedProvider::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void ScriptedProvider::SetGenerator(std::function<Script(const provider::ChatRequest&)> generator) {
  std::lock_guard lock(mu_);
  generator_ = std::move(generator);
}

void ScriptedProvider::SetRecordRequests(bool record) {
  std::lock_guard lock(mu_);
  record_ = record;
}

// The generator comes first and leaves the queue untouched, then the queue, then the fallback. A
// queued script is moved out and serves once, while the fallback is copied and can serve again.
Script ScriptedProvider::Next(const provider::ChatRequest& request) {
  ++calls_;
  std::lock_guard lock(mu_);
  if (record_) requests_.push_back(request);
  Script s;
  if (generator_) {
    // Runs with mu_ held, so a generator must not call Push, Requests or the setters, which lock
    // the same mutex. Calls() is fine, as it reads an atomic.
    s = generator_(request);
  } else if (scripts_.empty()) {
    s = fallback_;
  } else {
    s = std::move(scripts_.front());
    scripts_.pop_front();
  }
  if (prefix_cache_) {
    // Input tokens the request shares, from its start, with the previous one.
    std::vector<provider::Message> messages = request.messages;
    // Estimates four bytes per token. The system prompt counts as a hit entirely or not at all:
    // one changed byte gives 0.
    int64_t total = static_cast<int64_t>(request.system.size() / 4);
    int64_t hits = request.system == last_system_ ? total : 0;
    bool same = hits > 0 || request.system.empty();
    for (size_t i = 0; i < messages.size(); ++i) {
      const int64_t t = messages[i].EstimatedTokens();
      total += t;
      // Once a message differs, "same" stays false, so later equal messages don't count. With an
      // unchanged system prompt of 400 bytes, an unchanged message of 30 tokens and a new one of
      // 20, the total is 150, the hits are 130 and input_tokens is 20.
      same = same && i < last_messages_.size() && last_messages_[i] == messages[i];
      if (same) hits += t;
    }
    // Updated only while the prefix cache is on, so the first request after switching it on isn't
    // compared with those made while it was off.
    last_system_ = request.system;
    last_messages_ = std::move(messages);
    const provider::Usage usage{.input_tokens = total - hits,
                                .output_tokens = 5,
                                .cache_read_input_tokens = hits,
                                .wire = provider::CacheWire::kInputMiss};
    s.reply.usage = usage;
    // The finish event must carry the same numbers as the reply, or streamed and plain calls would
    // report different usage.
    for (TimedEvent& e : s.events) {
      if (auto* finish = std::get_if<provider::StreamFinish>(&e.event)) finish->usage = usage;
    }
  }
  return s;
}

void ScriptedProvider::SetPrefixCache(bool on) {
  std::lock_guard lock(mu_);
  prefix_cache_ = on;
}

// Uses the reply, "hang" and "delay" of a script and ignores its events. An open failure comes
// before any waiting.
base::Result<provider::ChatResponse> ScriptedProvider::Chat(const base::Context& ctx,
                                                            const provider::ChatRequest& request) {
  Script s = Next(request);
  if (s.open_throw) throw std::runtime_error(*s.open_throw);
  if (s.open_error) return *s.open_error;
  if (s.hang) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true, so only the end of the context finishes this wait, and its
    // error becomes the result.
    ctx.Wait(cv, lock, [] { return false; });
    return ctx.Err().error();
  }
  if (s.delay > base::Duration::zero()) QUOREL_RETURN_IF_ERROR(ctx.Sleep(s.delay));
  return s.reply;
}

// Takes the script on the caller's thread, so scripts are handed out in the order of the calls,
// not of the stream threads. The stream then owns its script, and events can be moved out as they
// are sent.
base::Result<provider::EventStream> ScriptedProvider::ChatStream(
    const base::Context& ctx, const provider::ChatRequest& request) {
  Script s = Next(request);
  if (s.open_throw) throw std::runtime_error(*s.open_throw);
  if (s.open_error) return *s.open_error;
  return provider::EventStream::Start(
      ctx, [s = std::move(s)](const base::Context& c, provider::StreamChan& out) mutable {
        for (TimedEvent& e : s.events) {
          // When the context ends during a pause or a send, the remaining events are dropped and
          // the Close below is not reached.
          if (e.delay > base::Duration::zero() && !c.Sleep(e.delay)) return;
          if (!out.Send(c, std::move(e.event))) return;
        }
        if (s.end == Script::End::kHang) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          // Holds the stream open after its last event until the context ends, and then goes on to
          // close it.
          c.Wait(cv, lock, [] { return false; });
        }
        out.Close();
      });
}

base::Result<std::vector<provider::ModelInfo>> ScriptedProvider::Models(const base::Context&) {
  return std::vector<provider::ModelInfo>{{.id = default_model_,
                                           .name = default_model_,
                                           .provider = name_,
                                           .tier = "flash",
                                           .vision = false}};
}

// Names must match exactly; an empty list serves no model.
bool PickyProvider::CanServeModel(std::string_view model) const {
  return std::find(models_.begin(), models_.end(), model) != models_.end();
}

}  // namespace quorel::agent::testing
