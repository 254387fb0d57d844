/*
 * Turns one JSON tool call into an operation on the task store borrowed from the call's context
 * and answers with text for the model. The arguments are decoded first, then the action selects
 * the operation. A successful change answers with a line about the task followed by the whole
 * list; a store error is passed on unchanged.
 */
#include "internal/tools/state/todo_tool.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/tools/state/todo_store.h"

namespace quorel::tools {
namespace {

std::string ListingOrEmpty(const std::vector<TodoItem>& items) {
  return items.empty() ? std::string("(пусто)") : RenderTodoItems(items);
}

}  // namespace

ToolOutput TodoToolHandler(const base::Context& ctx, std::string_view args) {
  TodoStore* store = TodoStoreFromContext(ctx);
  if (store == nullptr) {
    return base::Error(base::kUnavailable, "todo store unavailable in this context");
  }
  base::Result<base::ArgsDecoder> decoder = base::ArgsDecoder::Parse(args);
  if (!decoder) return decoder.error();
  std::string action, text, id, status;
  // All four are read whatever the action is; an absent one stays empty and is judged later, by
  // the dispatch or the store.
  for (auto [key, out] : {std::pair{"action", &action}, std::pair{"text", &text},
                          std::pair{"id", &id}, std::pair{"status", &status}}) {
    if (base::Result<> r = decoder->Get(key, *out); !r) return r.error();
  }

  const std::string verb = base::ToLowerAscii(action);
  std::string message;
  if (verb == "list") {
    return "Список задач:\n" + ListingOrEmpty(store->List());
  } else if (verb == "add") {
    base::Result<TodoItem> item = store->Add(text);
    if (!item) return item.error();
    message = fmt::format("Добавлено: #{} — {} (open).", item->id, item->text);
  } else if (verb == "update") {
    base::Result<TodoItem> item = store->Update(id, status);
    if (!item) return item.error();
    message = fmt::format("#{} → {}", item->id, item->status);
  } else {
    return base::MakeError(base::kInvalidArgument, "unknown todo action {} (use add|update|list)",
                           base::Quote(action));
  }
  // List takes the store's lock anew, so the listing can already include a change made by a
  // parallel call.
  return message + "\n\n" + ListingOrEmpty(store->List());
}

}  // namespace quorel::tools
