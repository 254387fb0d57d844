/*
 * Combines the tables of several documents, either mechanically or by writing a prompt that asks a
 * model to do it. MergeIdentical is the strict route and gives up when headers differ, while
 * UnionMerge accepts differing headers; both push a row and its source name together, so rows and
 * provenance stay equally long. TableMergePrompt builds the model's input, and ExtractJSONObject
 * cuts the object out of a reply. Choosing a route and calling the model are left to the caller.
 */
#include "internal/app/table_merge.h"

#include <map>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"

namespace quorel::app {
namespace {

// The last item fixes the reply's format: changing the key names "columns" and "rows" here changes
// what the model is asked to return.
constexpr std::string_view kMergeInstructions =
    "Ты — помощник по структурированию данных. Даны документы (каждый с текстом и/или "
    "таблицами). Объедини их в ОДНУ общую таблицу:\n"
    "- выработай единую схему колонок: колонки одного смысла объединяй под одним названием "
    "(например, «№», «Номер» и «Number» → «№»), уникальные колонки сохраняй отдельно;\n"
    "- разнеси данные каждого документа по строкам;\n"
    "- ничего не выдумывай: каждая ячейка берётся из исходных документов или остаётся пустой;\n"
    "- ответь строго JSON и ничем больше: только объект {\"columns\": [названия колонок], "
    "\"rows\": [[ячейки строки], ...]}.\n";

// A row without cells still yields a line, made of the two outer bars.
void AppendRow(std::string& out, const std::vector<std::string>& cells) {
  out += "| ";
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out += " | ";
    out += cells[i];
  }
  out += " |\n";
}

}  // namespace

void to_json(nlohmann::json& j, const TableMergeSource& s) {
  j = nlohmann::json{{"name", s.name}};
  if (!s.text.empty()) j["text"] = s.text;
  if (!s.tables.empty()) j["tables"] = s.tables;
}

// A missing or null key leaves the field as it was, so a fresh object keeps its empty defaults. A
// value of the wrong type makes get_to throw.
void from_json(const nlohmann::json& j, TableMergeSource& s) {
  if (auto it = j.find("name"); it != j.end() && !it->is_null()) it->get_to(s.name);
  if (auto it = j.find("text"); it != j.end() && !it->is_null()) it->get_to(s.text);
  if (auto it = j.find("tables"); it != j.end() && !it->is_null()) it->get_to(s.tables);
}

void to_json(nlohmann::json& j, const TableMergeResponse& r) {
  j = nlohmann::json{{"columns", r.columns}, {"rows", r.rows}};
  if (!r.provenance.empty()) j["provenance"] = r.provenance;
  j["method"] = r.method;
}

std::optional<MergedTable> MergeIdentical(const std::vector<SourceTable>& tables) {
  if (tables.empty() || tables.front().headers.empty()) return std::nullopt;
  const std::vector<std::string>& columns = tables.front().headers;
  for (const SourceTable& t : tables) {
    // Order counts as well as spelling: {A, B} against {B, A} ends the whole merge, because the
    // rows below are copied by position.
    if (t.headers != columns) return std::nullopt;
  }
  MergedTable out{.columns = columns};
  for (const SourceTable& t : tables) {
    for (const std::vector<std::string>& row : t.rows) {
      // Starting from empty cells at full width pads short rows: with three columns {x} becomes
      // {x, "", ""}, and the fourth cell of a longer row is dropped.
      std::vector<std::string> cells(columns.size());
      for (size_t i = 0; i < cells.size() && i < row.size(); ++i) cells[i] = row[i];
      out.rows.push_back(std::move(cells));
      out.provenance.push_back(t.name);
    }
  }
  return out;
}

// Works in two passes, since the full column list must be known before a row can be sized. Headers
// {A, B} and {B, C} give A, B, C, and a row {1, 2} of the second table becomes {"", 1, 2}.
MergedTable UnionMerge(const std::vector<SourceTable>& tables) {
  MergedTable out;
  std::map<std::string, size_t, std::less<>> column_of;
  for (const SourceTable& t : tables) {
    for (const std::string& h : t.headers) {
      // The size before the push is the index the new header will get. A header already known
      // changes neither the map nor the columns.
      if (column_of.try_emplace(h, out.columns.size()).second) out.columns.push_back(h);
    }
  }
  for (const SourceTable& t : tables) {
    // Column -> position in this table; a repeated header keeps its last one.
    std::map<size_t, size_t> position;
    // at() cannot throw here, because the first pass entered the headers of these same tables.
    for (size_t i = 0; i < t.headers.size(); ++i) position[column_of.at(t.headers[i])] = i;
    for (const std::vector<std::string>& row : t.rows) {
      std::vector<std::string> cells(out.columns.size());
      for (const auto& [column, at] : position) {
        if (at < row.size()) cells[column] = row[at];
      }
      out.rows.push_back(std::move(cells));
      out.provenance.push_back(t.name);
    }
  }
  return out;
}

// Taking the outermost braces keeps nested objects whole and drops prose around them: from ok
// {"a":{}} end it returns {"a":{}}. The content is not parsed, and the result points into `text`,
// whose storage must outlive it.
std::string_view ExtractJSONObject(std::string_view text) {
  const size_t open = text.find('{');
  const size_t close = text.rfind('}');
  // The order test covers input such as "} {", where the length computed below would wrap around.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  return text.substr(open, close - open + 1);
}

std::string TableMergePrompt(const std::vector<TableMergeSource>& sources) {
  std::string out(kMergeInstructions);
  for (size_t i = 0; i < sources.size(); ++i) {
    const TableMergeSource& s = sources[i];
    out += fmt::format("\n--- документ {}: {} ---\n", i + 1, s.name);
    // Trimming serves the test alone: a text of nothing but blanks is skipped, while any other
    // goes in with its own spacing.
    if (!base::TrimSpace(s.text).empty()) {
      out += s.text;
      out += "\n";
    }
    for (const PDFTable& t : s.tables) {
      out += "\n[таблица]\n";
      AppendRow(out, t.headers);
      for (const std::vector<std::string>& row : t.rows) AppendRow(out, row);
    }
  }
  return out;
}

}  // namespace quorel::app
