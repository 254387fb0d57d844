// Any bytes written as a JSON string, with and without HTML escapes: the text
// reads back as the bytes made valid (each bad byte U+FFFD), holds no raw
// control byte, line or paragraph separator (nor <, > or & when escaping
// HTML), and long valid text (searched in blocks) is written exactly as the
// byte-by-byte path writes the same text when a bad byte sends it there.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace {

using quorel::fuzz::Check;

std::string Write(std::string_view text, bool html) {
  quorel::base::JsonOptions options;
  options.escape_html = html;
  quorel::base::JsonWriter w(options);
  w.String(text);
  return w.Take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The input twice, at two offsets, in a text long enough for the blocks.
  std::string text(input);
  text.append(size < 300 ? 300 - size : 3, 'x');
  text.append(input);
  const std::string valid = quorel::base::ToValidUtf8(text);
  for (const bool html : {true, false}) {
    const std::string out = Write(text, html);
    const nlohmann::json back = nlohmann::json::parse(out, nullptr, false);
    Check(back.is_string() && back.get<std::string>() == valid);
    for (const char c : out) Check(static_cast<unsigned char>(c) >= 0x20);
    Check(out.find("\u2028") == std::string::npos && out.find("\u2029") == std::string::npos);
    if (html) Check(out.find_first_of("<>&") == std::string::npos);
    if (quorel::base::ValidUtf8(text)) {
      // A bad byte at the end sends the whole text down the careful path.
      const std::string careful = Write(text + "\xff", html);
      Check(careful == out.substr(0, out.size() - 1) + "\\ufffd\"");
    }
  }
  return 0;
}
