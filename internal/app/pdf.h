#pragma once
// The records of PDF extraction and PDF-to-DOCX conversion: the PDF module's
// answer (also what extraction gives the page) and the conversion's request
// and result.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/app/pdf_table.h"
#include "internal/base/result.h"
#include "internal/document/ir/doc_ir.h"
#include "internal/engine/engine.h"

namespace quorel::app {

// JSON {"text", "tables", "method", "model", "pages", "ms", "warn" (when
// set), "error" (when set), "engine", "ir" (when present)}.
struct PDFExtractResponse {
  std::string text;
  std::vector<PDFTable> tables;
  std::string method;
  std::string model;
  int64_t pages = 0;
  int64_t ms = 0;
  std::string warn;
  std::string error;
  engine::Info engine;
  std::optional<document::DocIR> ir;
};
void to_json(nlohmann::json& j, const PDFExtractResponse& r);

// The module's standard output: one JSON object (white space around it
// allowed). Missing members and null take their zero value, unknown ones are
// ignored, a member of the wrong type fails; "engine" is not read.
base::Result<PDFExtractResponse> ParsePDFModuleAnswer(std::string_view out);

struct PDFToDocxRequest {
  std::string pdf{};
  std::string title{};
  std::string find{};
  std::string replace{};
  std::string engine{};
  bool polish = false;
};
void from_json(const nlohmann::json& j, PDFToDocxRequest& r);

// JSON {"url", "path", "name", "size", "method", "engine"}.
struct PDFToDocxResult {
  std::string url;
  std::string path;
  std::string name;
  int64_t size = 0;
  std::string method;
  engine::Info engine;
};
void to_json(nlohmann::json& j, const PDFToDocxResult& r);

}  // namespace quorel::app
