#pragma once
// Merging the tables of several recognised documents into one: the records
// the page sends and receives, and the two mechanical merges (identical
// headers; the union of all header names). Pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/app/pdf_table.h"

namespace quorel::app {

// JSON {"name", "text" (left out when empty), "tables" (left out when empty)}.
struct TableMergeSource {
  std::string name;
  std::string text;
  std::vector<PDFTable> tables;
};
void to_json(nlohmann::json& j, const TableMergeSource& s);
void from_json(const nlohmann::json& j, TableMergeSource& s);

// JSON {"columns", "rows", "provenance" (left out when empty), "method"}.
struct TableMergeResponse {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> provenance;  // per row, the source it came from
  std::string method;                   // "identical", "llm" or "union"
};
void to_json(nlohmann::json& j, const TableMergeResponse& r);

// One table with headers and the name of its source.
struct SourceTable {
  std::string name;
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;
};

struct MergedTable {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> provenance;
};

// When every table has byte for byte the first one's headers: those columns
// and every row cut or filled to their count. nullopt otherwise (also for no
// tables).
std::optional<MergedTable> MergeIdentical(const std::vector<SourceTable>& tables);
// Columns: every distinct header in order of first appearance; each row's
// cells placed under their header (the last position of a header repeated
// within one table), empty where its table lacks the column.
MergedTable UnionMerge(const std::vector<SourceTable>& tables);

// The text from the first "{" to the last "}", inclusive; empty when either
// is missing or they stand in the wrong order.
std::string_view ExtractJSONObject(std::string_view text);

// The model's instructions followed by every source: its heading, its text
// and its tables as "| a | b |" lines.
std::string TableMergePrompt(const std::vector<TableMergeSource>& sources);

}  // namespace quorel::app
