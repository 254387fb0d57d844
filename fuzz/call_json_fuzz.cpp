// The JSON body of a page call, read by the bridge's two readers: nlohmann's
// for a small body and the parser in place from 64 KiB on. The input as it
// is (the small reader) and padded past that size with white space after it,
// and before it (unless it starts with a byte-order mark, which stands only
// at the start): the same value, down to the kind of every number, or the
// same refusal.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/bridge/call_body.h"
#include "desktop/bridge/call_json.h"
#include "fuzz/check.h"

namespace {

using nlohmann::json;
using quorel::desktop::CallBody;
using quorel::desktop::kInPlaceJsonFrom;
using quorel::desktop::ParseCallJson;
using quorel::fuzz::Check;

// Both refused, or the same kinds and values all the way down.
bool Same(const json& a, const json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::discarded:
      return true;
    case json::value_t::array:
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!Same(a[i], b[i])) return false;
      }
      return true;
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt) {
        if (it.key() != jt.key() || !Same(*it, *jt)) return false;
      }
      return true;
    }
    case json::value_t::number_float:
      // Compared bit for bit, so that -0.0 and 0.0 differ.
      return a.dump() == b.dump();
    default:
      return a == b;
  }
}

json Read(std::string_view text) { return ParseCallJson(CallBody::Of(text)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Small enough for the small reader with a byte of white space before it.
  if (text.size() + 1 >= kInPlaceJsonFrom) text = text.substr(0, kInPlaceJsonFrom - 2);
  const json small = Read(text);
  static constexpr char kSpaces[] = {' ', '\n', '\t', '\r'};
  const std::string pad(kInPlaceJsonFrom, kSpaces[size % 4]);
  Check(Same(small, Read(std::string(text) + pad)));
  const std::string_view bom = "\xEF\xBB\xBF";
  if (!text.starts_with(bom)) {
    Check(Same(Read(std::string(1, pad[0]) + std::string(text)), Read(pad + std::string(text))));
  }
  return 0;
}
