// The package parts' XML reader against expat: any bytes are accepted by
// both or refused by both (expat's well-formedness, plus the reader's own
// refusals of a document type, deep nesting and encodings other than
// UTF-8), and where both accept, the trees agree element for element: local
// names, exact byte ranges, attributes and texts.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/document/testing/expat_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorel::document::testing;
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> ours = ReadWithTree(xml);
  const std::optional<std::string> want = ExpatReference().Read(xml);
  if (ours != want) {
    std::fprintf(stderr, "tree:  %s\nexpat: %s\n", ours ? ours->c_str() : "refused",
                 want ? want->c_str() : "refused");
  }
  quorel::fuzz::Check(ours == want);
  return 0;
}
