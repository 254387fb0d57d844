// A plugin's manifest (plugin.json in a plugin folder a user installs): what
// reads has an id and writes the page's form, which reads back to the same
// form, also with every key in capitals; what does not read fails cleanly.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "internal/base/text.h"
#include "internal/plugins/manifest.h"

namespace {

using quorel::fuzz::Check;

// The same value with every object key in ASCII capitals.
nlohmann::ordered_json Capitals(const nlohmann::ordered_json& v) {
  if (!v.is_object()) return v;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string key = it.key();
    for (char& c : key) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    out[key] = Capitals(it.value());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace plugins = quorel::plugins;
  auto manifest = plugins::ParseManifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!manifest) return 0;
  Check(!manifest->id.empty());

  const nlohmann::ordered_json form = plugins::ToJson(*manifest);
  const std::string once = form.dump();
  auto again = plugins::ParseManifest(once);
  Check(again.has_value());
  Check(plugins::ToJson(*again).dump() == once);
  Check(again->HasEngine() == manifest->HasEngine());

  auto shouted = plugins::ParseManifest(Capitals(form).dump());
  Check(shouted.has_value());
  Check(plugins::ToJson(*shouted).dump() == once);
  return 0;
}
