/*
 * Converts the PDF records from and to JSON. Reading goes through small helpers that share one
 * rule: a missing or null member becomes the default, a wrong type throws std::invalid_argument.
 * ParsePDFModuleAnswer catches what they throw and returns it as a failed result, whereas
 * from_json for the conversion request lets it through to its caller. Writing omits warn, error
 * and ir when they hold nothing.
 */
#include "internal/app/pdf.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace quorel::app {
namespace {

using nlohmann::json;

// The pointer refers into j, so it is valid only while j lives and is not changed.
const json* Member(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string Text(const json& j, const char* key) {
  const json* m = Member(j, key);
  if (m == nullptr) return "";
  if (!m->is_string()) throw std::invalid_argument(std::string(key) + ": not a string");
  return m->get<std::string>();
}

// The number must be written as an integer: 12 passes, while 12.0 is parsed as floating point and
// throws.
int64_t Integer(const json& j, const char* key) {
  const json* m = Member(j, key);
  if (m == nullptr) return 0;
  if (!m->is_number_integer()) throw std::invalid_argument(std::string(key) + ": not an integer");
  return m->get<int64_t>();
}

// One element that is not a string fails the whole list. The null case matters for table rows,
// which do not come through Member(): a null row becomes an empty one.
std::vector<std::string> Texts(const json& j, const char* what) {
  if (j.is_null()) return {};
  if (!j.is_array()) throw std::invalid_argument(std::string(what) + ": not an array");
  std::vector<std::string> out;
  for (const json& t : j) {
    if (!t.is_string()) throw std::invalid_argument(std::string(what) + ": not a text");
    out.push_back(t.get<std::string>());
  }
  return out;
}

std::vector<PDFTable> Tables(const json& j) {
  const json* m = Member(j, "tables");
  if (m == nullptr) return {};
  if (!m->is_array()) throw std::invalid_argument("tables: not an array");
  std::vector<PDFTable> out;
  for (const json& t : *m) {
    if (!t.is_object()) throw std::invalid_argument("table: not an object");
    PDFTable table;
    if (const json* h = Member(t, "headers")) table.headers = Texts(*h, "headers");
    if (const json* rows = Member(t, "rows")) {
      if (!rows->is_array()) throw std::invalid_argument("rows: not an array");
      for (const json& row : *rows) table.rows.push_back(Texts(row, "row"));
    }
    out.push_back(std::move(table));
  }
  return out;
}

}  // namespace

void to_json(json& j, const PDFExtractResponse& r) {
  json tables = json::array();
  for (const PDFTable& t : r.tables) tables.push_back({{"headers", t.headers}, {"rows", t.rows}});
  j = json{{"text", r.text}, {"tables", tables}, {"method", r.method},
           {"model", r.model}, {"pages", r.pages}, {"ms", r.ms}};
  if (!r.warn.empty()) j["warn"] = r.warn;
  if (!r.error.empty()) j["error"] = r.error;
  j["engine"] = r.engine;
  if (r.ir) j["ir"] = document::DocIRToJson(*r.ir);
}

base::Result<PDFExtractResponse> ParsePDFModuleAnswer(std::string_view out) {
  try {
    const json j = json::parse(out);
    // Without this test an array or a number would pass as an empty answer, since find() on a
    // non-object finds nothing and the members would take their defaults.
    if (!j.is_object()) return base::Fail(base::kInvalidArgument, "answer is not a JSON object");
    PDFExtractResponse r;
    r.text = Text(j, "text");
    r.tables = Tables(j);
    r.method = Text(j, "method");
    r.model = Text(j, "model");
    r.pages = Integer(j, "pages");
    r.ms = Integer(j, "ms");
    r.warn = Text(j, "warn");
    r.error = Text(j, "error");
    if (const json* ir = Member(j, "ir")) {
      base::Result<document::DocIR> parsed = document::DocIRFromJson(*ir);
      // A bad representation fails the whole answer, even when the text and tables were read, and
      // keeps the error of its own parser.
      if (!parsed) return std::unexpected(parsed.error());
      r.ir = std::move(*parsed);
    }
    return r;
  } catch (const std::exception& e) {
    return base::Fail(base::kInvalidArgument, "{}", e.what());
  }
}

void from_json(const json& j, PDFToDocxRequest& r) {
  r.pdf = Text(j, "pdf");
  r.title = Text(j, "title");
  r.find = Text(j, "find");
  r.replace = Text(j, "replace");
  r.engine = Text(j, "engine");
  const json* polish = Member(j, "polish");
  // Nothing is coerced to a flag: 1 or "true" throws, absent or null means false.
  if (polish != nullptr && !polish->is_boolean()) throw std::invalid_argument("polish: not a flag");
  r.polish = polish != nullptr && polish->get<bool>();
}

void to_json(json& j, const PDFToDocxResult& r) {
  j = json{{"url", r.url},       {"path", r.path},       {"name", r.name},
           {"size", r.size},     {"method", r.method},   {"engine", r.engine}};
}

}  // namespace quorel::app
