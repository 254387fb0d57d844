/*
 * Saves, lists and searches short scored notes in one of two stores, chosen by the scope argument.
 * Every call takes the same path: find the manager in the context, decode all the arguments, pick
 * the store and its file name, then act on the verb. Writing goes through the manager, which may
 * evict entries, while listing and searching read the store directly.
 */
#include "internal/tools/state/memory_tool.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/memory/memory.h"

namespace quorel::tools {
namespace {

std::string EntryLines(const std::vector<memory::Entry>& entries) {
  std::string out;
  for (const memory::Entry& e : entries) out += fmt::format("- [{:.2f}] {}\n", e.score, e.text);
  return out;
}

// The decoder's message behind the one prefix the model sees for bad arguments.
base::Error InvalidArgs(const base::Error& error) {
  std::string message = error.What();
  constexpr std::string_view kPrefix = "invalid args: ";
  // Cut off first, because the line below adds the prefix again and it would otherwise stand there
  // twice.
  if (std::string_view(message).starts_with(kPrefix)) message.erase(0, kPrefix.size());
  return base::MakeError(base::kInvalidArgument, "invalid args: {}", message);
}

}  // namespace

ToolOutput MemoryToolHandler(const base::Context& ctx, std::string_view args) {
  memory::Manager* manager = memory::ManagerFromContext(ctx);
  if (manager == nullptr) {
    return base::Error(base::kUnavailable, "memory store unavailable in this context");
  }
  base::Result<base::ArgsDecoder> decoder = base::ArgsDecoder::Parse(args);
  if (!decoder) return InvalidArgs(decoder.error());
  std::string action, scope_arg, text, query;
  double score = 0;
  // The four strings share a loop as their pairs have one type; score is a double and is decoded
  // after it. The first failure ends the call, and an absent key leaves its variable empty.
  for (auto [key, out] : {std::pair{"action", &action}, std::pair{"scope", &scope_arg},
                          std::pair{"text", &text}, std::pair{"query", &query}}) {
    if (base::Result<> r = decoder->Get(key, *out); !r) return InvalidArgs(r.error());
  }
  if (base::Result<> r = decoder->Get("score", score); !r) return InvalidArgs(r.error());

  // Any scope but "user", in whatever case, means the project: an absent or misspelt one is no
  // error and ends up in MEMORY.md.
  const bool user = base::EqualFoldAscii(scope_arg, "user");
  const std::string_view scope = user ? "user" : "project";
  const std::string_view file = user ? "USER.md" : "MEMORY.md";
  memory::Store& store = manager->StoreFor(scope);

  const std::string verb = base::ToLowerAscii(action);
  if (verb == "set") {
    // Trimming serves only this check; the text is handed on with its spaces.
    if (base::TrimSpace(text).empty()) {
      return base::Error(base::kInvalidArgument, "memory set requires text");
    }
    base::Result<int> evicted = manager->Add(scope, text, "tool", score);
    if (!evicted) return evicted.error();
    // The counts are read after the add, so they describe the store once evictions are done. An
    // absent score has been passed as 0.
    return fmt::format("Saved to {}: {} entries, {} runes (evicted {} low-score).", file,
                       store.List().size(), store.TotalRunes(), *evicted);
  }
  if (verb == "list") {
    const std::vector<memory::Entry> entries = store.List();
    if (entries.empty()) return std::string(file) + " is empty.";
    return fmt::format("{} ({} entries):\n", file, entries.size()) + EntryLines(entries);
  }
  if (verb == "search") {
    const std::vector<memory::Entry> hits = store.Search(query);
    if (hits.empty()) return fmt::format("No entries match {} in {}.", base::Quote(query), file);
    return fmt::format("{} match(es) in {}:\n", hits.size(), file) + EntryLines(hits);
  }
  // Quotes the action as it was given, not in lower case; an absent action ends here too, as an
  // empty string.
  return base::MakeError(base::kInvalidArgument, "unknown memory action {} (use set|search|list)",
                         base::Quote(action));
}

}  // namespace quorel::tools
