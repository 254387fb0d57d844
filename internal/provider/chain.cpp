/*
 * Presents an ordered list of providers as one. Chat and ChatStream go to the members in turn and
 * move on only after a retryable error, while Models moves on after any error. Once a member has
 * opened a stream, the choice is final: Relay forwards its events, errors included, and no other
 * member is tried. The remaining methods combine the members' answers, some needing one member to
 * agree and others all of them.
 */
#include "internal/provider/chain.h"

#include <utility>
#include <variant>

#include "internal/base/log.h"
#include "internal/provider/http_error.h"

namespace quorel::provider {
namespace {

constexpr std::string_view kAllFailed = "all providers failed";

base::Error NoMembers() { return base::MakeError("{}: the chain has no providers", kAllFailed); }

// Only the last member's error is kept, both in the text and as the cause; the earlier ones are in
// the log.
base::Error AllFailed(const base::Error& last) {
  return base::Error::WithCause(fmt::format("{}: {}", kAllFailed, last.What()), last);
}

void LogFallback(const Provider& member, const base::Error& err) {
  base::Log("provider", "fallback {} → next ({})", member.Name(), err.What());
}

// Forwards a member's stream; the relay alone writes to and closes `out`.
EventStream Relay(const base::Context& ctx, EventStream member, std::string member_name) {
  // The lambda owns the member's stream and a copy of the name, so the relay doesn't depend on the
  // caller's variables. It is mutable because receiving changes the stream.
  return EventStream::Start(ctx, [member = std::move(member), member_name = std::move(member_name)](
                                     const base::Context& relay_ctx, StreamChan& out) mutable {
    for (;;) {
      base::Result<StreamEvent> event = member.Recv(relay_ctx);
      if (!event) return;  // the member's stream ended, or the caller's context did
      // A name that is already set stays, so a chain inside a chain keeps the name its own relay
      // filled in.
      if (auto* finish = std::get_if<StreamFinish>(&*event); finish && finish->provider.empty()) {
        finish->provider = member_name;
      }
      if (!out.Send(relay_ctx, std::move(*event))) return;
    }
  });
}

}  // namespace

Chain::Chain(std::vector<std::shared_ptr<Provider>> members)
    : members_([&] {
        // Nulls go before the list is stored; the loops below dereference members without a check.
        std::erase(members, nullptr);
        return std::move(members);
      }()) {}

base::Result<ChatResponse> Chain::Chat(const base::Context& ctx, const ChatRequest& request) {
  if (members_.empty()) return NoMembers();
  std::optional<base::Error> last;
  for (const std::shared_ptr<Provider>& member : members_) {
    base::Result<ChatResponse> reply = member->Chat(ctx, request);
    if (reply) return reply;
    // Returned as it came, without the "all providers failed" text, so the caller sees the
    // member's own error.
    if (!IsRetryable(reply.error())) return reply;
    LogFallback(*member, reply.error());
    last = std::move(reply).error();
  }
  // `last` is set here: the list isn't empty, and each pass either returned or stored its error.
  return AllFailed(*last);
}

base::Result<EventStream> Chain::ChatStream(const base::Context& ctx, const ChatRequest& request) {
  if (members_.empty()) return NoMembers();
  std::optional<base::Error> last;
  for (const std::shared_ptr<Provider>& member : members_) {
    base::Result<EventStream> stream = member->ChatStream(ctx, request);
    if (stream) return Relay(ctx, std::move(*stream), member->Name());
    if (!IsRetryable(stream.error())) return std::unexpected(std::move(stream).error());
    LogFallback(*member, stream.error());
    last = std::move(stream).error();
  }
  return AllFailed(*last);
}

std::string Chain::DefaultModel() const {
  return members_.empty() ? std::string() : members_.front()->DefaultModel();
}

base::Result<std::vector<ModelInfo>> Chain::Models(const base::Context& ctx) {
  if (members_.empty()) return NoMembers();
  std::optional<base::Error> last;
  for (const std::shared_ptr<Provider>& member : members_) {
    base::Result<std::vector<ModelInfo>> models = member->Models(ctx);
    // An empty list counts as success and ends the search.
    if (models) return models;
    base::Log("provider", "{}.Models failed, trying next: {}", member->Name(),
              models.error().What());
    last = std::move(models).error();
  }
  return AllFailed(*last);
}

std::string Chain::Name() const {
  if (members_.empty()) return "empty-chain";
  std::string name = "chain(";
  for (size_t i = 0; i < members_.size(); ++i) {
    if (i > 0) name += " → ";
    name += members_[i]->Name();
  }
  name += ")";
  return name;
}

Price Chain::PriceFor(std::string_view model) const {
  for (const std::shared_ptr<Provider>& member : members_) {
    Price price = member->PriceFor(model);
    // One positive rate is enough. A price of zero for both is taken as unknown, and the next
    // member is asked.
    if (price.input > 0 || price.output > 0) return price;
  }
  return {};
}

// All members must support it, since a fallback can hand the request to any of them.
bool Chain::SupportsNativeSearch() const {
  if (members_.empty()) return false;
  for (const std::shared_ptr<Provider>& member : members_) {
    if (!member->SupportsNativeSearch()) return false;
  }
  return true;
}

bool Chain::APIKeyConfigured() const {
  for (const std::shared_ptr<Provider>& member : members_) {
    const auto* keyed = dynamic_cast<const APIKeyConfigurer*>(member.get());
    // A member that doesn't implement the interface counts as configured.
    if (keyed == nullptr || keyed->APIKeyConfigured()) return true;
  }
  return false;
}

bool Chain::CanServeModel(std::string_view model) const {
  for (const std::shared_ptr<Provider>& member : members_) {
    const auto* server = dynamic_cast<const ModelServer*>(member.get());
    // Likewise, a member that can't be asked is assumed to serve the model; an empty chain serves
    // none.
    if (server == nullptr || server->CanServeModel(model)) return true;
  }
  return false;
}

}  // namespace quorel::provider
