/*
 * Keeps chat commands in one map keyed by name and alias, and splits a chat text into the name and
 * words used to look one up. Every key of a command shares the same object, which lets List tell
 * commands apart by address.
 */
#include "internal/commands/registry.h"

#include <algorithm>
#include <set>

namespace quorel::commands {

void Registry::Register(Command command) {
  auto shared = std::make_shared<const Command>(std::move(command));
  cmds_[shared->name] = shared;
  for (const std::string& alias : shared->aliases) cmds_[alias] = shared;
}

const Command* Registry::Lookup(std::string_view name) const {
  auto it = cmds_.find(name);
  return it == cmds_.end() ? nullptr : it->second.get();
}

std::vector<const Command*> Registry::List() const {
  // Compared by pointer, not by name: a command replaced under its name but still held by an alias
  // is listed too.
  std::set<const Command*> seen;
  std::vector<const Command*> out;
  for (const auto& [key, cmd] : cmds_) {
    if (seen.insert(cmd.get()).second) out.push_back(cmd.get());
  }
  std::ranges::sort(out, [](const Command* a, const Command* b) { return a->name < b->name; });
  return out;
}

std::optional<Call> ParseCall(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos || text[start] != '/') return std::nullopt;
  std::vector<std::string> words;
  size_t pos = start + 1;
  while (pos < text.size()) {
    const size_t begin = text.find_first_not_of(kSpace, pos);
    if (begin == std::string_view::npos) break;
    // The last word has no white space after it, so npos is cut to the text's length: in "/trace
    // 50" the second word spans 7 to 9.
    const size_t end = std::min(text.find_first_of(kSpace, begin), text.size());
    words.emplace_back(text.substr(begin, end - begin));
    pos = end;
  }
  // "/" alone, "/ help" and "//x" name no command.
  if (words.empty() || start + 1 >= text.size() || kSpace.find(text[start + 1]) != kSpace.npos ||
      words.front().starts_with('/')) {
    return std::nullopt;
  }
  Call call{.name = std::move(words.front()), .args = {}};
  call.args.assign(std::make_move_iterator(words.begin() + 1),
                   std::make_move_iterator(words.end()));
  return call;
}

}  // namespace quorel::commands
