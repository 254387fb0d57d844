#pragma once
// A fast reader for a stored message history. Opening a long session is
// dominated by parsing its history, so the common case (well-formed records
// of the expected types) is read in one pass without building a JSON tree.
// Anything unusual declines, and the caller reads the text with the general
// reader, which gives the same messages or the established error.

#include <optional>
#include <string_view>
#include <vector>

#include "internal/provider/message.h"

namespace quorel::provider {

// `text` must already be repaired by base::SanitizeJsonText. Returns the
// messages exactly as the general reader would, or nullopt when it declines
// (a value of another type, nesting it cannot follow, text after the value…).
// It checks the grammar only of what it reads: a malformed value under a key
// it skips may pass where the general reader refuses the whole text. Stored
// histories come from our own writer, so that only matters for a damaged
// database, where reading more is the kinder outcome.
std::optional<std::vector<Message>> ScanMessages(std::string_view text);

}  // namespace quorel::provider
