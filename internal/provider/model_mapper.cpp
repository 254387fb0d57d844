/*
 * Passes calls on to an inner provider, replacing the model in chat requests through Mapped.
 * Prices, the model list and search support are forwarded as they are, so PriceFor does not
 * substitute the forced model.
 */
#include "internal/provider/model_mapper.h"

#include <utility>

namespace quorel::provider {

ModelMapper::ModelMapper(std::shared_ptr<Provider> inner, std::string model)
    : inner_(std::move(inner)), model_(std::move(model)) {}

ChatRequest ModelMapper::Mapped(const ChatRequest& request) const {
  // The caller's request is const and stays untouched; only the copy's model changes.
  ChatRequest copy = request;
  copy.model = model_;
  return copy;
}

base::Result<ChatResponse> ModelMapper::Chat(const base::Context& ctx, const ChatRequest& request) {
  return inner_->Chat(ctx, Mapped(request));
}

base::Result<EventStream> ModelMapper::ChatStream(const base::Context& ctx,
                                                  const ChatRequest& request) {
  return inner_->ChatStream(ctx, Mapped(request));
}

base::Result<std::vector<ModelInfo>> ModelMapper::Models(const base::Context& ctx) {
  return inner_->Models(ctx);
}

std::string ModelMapper::Name() const { return inner_->Name() + "(" + model_ + ")"; }

Price ModelMapper::PriceFor(std::string_view model) const { return inner_->PriceFor(model); }

bool ModelMapper::SupportsNativeSearch() const { return inner_->SupportsNativeSearch(); }

bool ModelMapper::APIKeyConfigured() const {
  // A mapper wrapped in another mapper matches this cast too, so the question travels down to the
  // innermost provider.
  if (const auto* keyed = dynamic_cast<const APIKeyConfigurer*>(inner_.get())) {
    return keyed->APIKeyConfigured();
  }
  return true;
}

}  // namespace quorel::provider
