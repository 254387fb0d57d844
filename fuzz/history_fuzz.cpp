// A stored session history (the JSON array of messages kept in SQLite, which
// holds text a model and tools wrote). Checks that the one-pass reader reads
// what the general reader reads, the same; that what reads writes back and
// reads again the same; and that any text as a tool call's arguments still
// gives a history that reads.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/provider/message.h"
#include "internal/provider/raw_json.h"

namespace {

using quorel::provider::Message;

using quorel::fuzz::Check;

void CheckReadsBack(const std::vector<Message>& history) {
  const std::string stored = quorel::provider::ToJson(history);
  Check(stored.find('\0') == std::string::npos);
  auto back = quorel::provider::MessagesFromJson(std::string_view(stored));
  Check(back.has_value());
  Check(back->size() == history.size());
  // The first write may mend text (bytes that are not UTF-8); from then on a
  // history writes and reads back as it is.
  auto again = quorel::provider::MessagesFromJson(std::string_view(quorel::provider::ToJson(*back)));
  Check(again.has_value() && *again == *back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto scanned = provider::MessagesFromJson(text);
  auto tree = provider::ParseOrderedJson(text);
  auto general = tree ? provider::MessagesFromJson(*tree)
                      : base::Result<std::vector<Message>>(std::unexpected(tree.error()));
  // The one-pass reader checks the grammar only of what it reads: where the
  // general reader reads a history it must read the same, and it may read
  // more (a malformed value under a key it skips).
  if (general) Check(scanned.has_value() && *scanned == *general);
  if (scanned) CheckReadsBack(*scanned);

  Message call;
  call.role = "assistant";
  call.tool_calls.push_back({.id = "c1", .type = "function", .function = {"f", std::string(text)}});
  CheckReadsBack({call});
  return 0;
}
