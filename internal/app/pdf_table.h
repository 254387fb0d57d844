#pragma once
// A table found in a recognised document: its header row and its rows.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorel::app {

// JSON {"headers": [...], "rows": [[...], ...]}.
struct PDFTable {
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;

  bool operator==(const PDFTable&) const = default;
};
inline void to_json(nlohmann::json& j, const PDFTable& t) {
  j = nlohmann::json{{"headers", t.headers}, {"rows", t.rows}};
}
inline void from_json(const nlohmann::json& j, PDFTable& t) {
  if (auto it = j.find("headers"); it != j.end() && !it->is_null()) it->get_to(t.headers);
  if (auto it = j.find("rows"); it != j.end() && !it->is_null()) it->get_to(t.rows);
}

}  // namespace quorel::app
