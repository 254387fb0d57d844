#pragma once
// The page-layout representation the PDF module answers with (member "ir"):
// pages of labelled blocks with their outline, each block lines of runs. Its
// JSON form, and its conversion into document paragraphs by layout
// heuristics (running headers and page numbers dropped, headings, list items,
// pipe tables, indents from the block's position). Pure.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/result.h"
#include "internal/document/model/document.h"

namespace quorel::document {

struct IRSeg {
  std::string text;
  bool bold = false;
};

struct IRLine {
  std::vector<IRSeg> segs;
};

struct IRBlock {
  std::string label;  // "PageHeader", "List", "Table", "SectionHeader", …; others are body text
  int64_t reading_order = 0;
  std::vector<std::array<double, 2>> polygon;  // [x, y] in the unit of the page width
  double confidence = 0;
  std::vector<IRLine> lines;
  bool rule = false;
};

struct IRPage {
  int64_t index = 0;
  double width = 0;
  double height = 0;
  std::vector<IRBlock> blocks;
};

struct DocIR {
  std::string engine;
  std::vector<IRPage> pages;
  int64_t ms = 0;
  std::string error;
};

// Missing members take their zero value, unknown ones are ignored; a member
// of the wrong type is an error ("document IR: …").
base::Result<DocIR> DocIRFromJson(const nlohmann::json& j);
nlohmann::json DocIRToJson(const DocIR& ir);

// The paragraphs of a representation; none without pages. Never fails.
std::vector<Paragraph> ParseIR(const DocIR& ir);

}  // namespace quorel::document
