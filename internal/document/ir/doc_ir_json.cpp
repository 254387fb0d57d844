/*
 * Converts the page-layout representation to and from JSON. Reading goes down from document to
 * pages, blocks, lines and segments; the helpers throw on a wrong type, and DocIRFromJson turns
 * the exception into a failed Result. Writing mirrors the same member names, so a name changed on
 * one side has to change on the other.
 */
#include <nlohmann/json.hpp>

#include "internal/document/ir/doc_ir.h"

namespace quorel::document {
namespace {

using nlohmann::json;

// Reads member `key` of `j` into `out` when present (null counts as absent).
template <class T>
void Member(const json& j, const char* key, T& out) {
  // find on a value that is not an object simply finds nothing, so callers run RequireObject
  // first; otherwise a string in place of a block would read as an empty block. On an early
  // return, out keeps its default.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // The type is checked before get because get converts between number types: 2.7 read as int64_t
  // would quietly become 2.
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) throw std::invalid_argument(std::string(key) + ": not a string");
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) throw std::invalid_argument(std::string(key) + ": not a boolean");
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (!it->is_number_integer()) throw std::invalid_argument(std::string(key) + ": not an integer");
  } else if constexpr (std::is_same_v<T, double>) {
    if (!it->is_number()) throw std::invalid_argument(std::string(key) + ": not a number");
  }
  out = it->get<T>();
}

// Returns null for an absent or null member, so callers skip their loop. The pointer refers into j
// and is valid only while j lives unchanged.
const json* Array(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_array()) throw std::invalid_argument(std::string(key) + ": not an array");
  return &*it;
}

void RequireObject(const json& j, const char* what) {
  if (!j.is_object()) throw std::invalid_argument(std::string(what) + ": not an object");
}

IRBlock ReadBlock(const json& j) {
  RequireObject(j, "block");
  IRBlock b;
  Member(j, "label", b.label);
  Member(j, "reading_order", b.reading_order);
  Member(j, "confidence", b.confidence);
  Member(j, "rule", b.rule);
  if (const json* poly = Array(j, "polygon")) {
    for (const json& point : *poly) {
      // Exactly two numbers are required because the point goes into a fixed array of two.
      if (!point.is_array() || point.size() != 2 || !point[0].is_number() || !point[1].is_number()) {
        throw std::invalid_argument("polygon: a point is not [x, y]");
      }
      b.polygon.push_back({point[0].get<double>(), point[1].get<double>()});
    }
  }
  if (const json* lines = Array(j, "lines")) {
    for (const json& lj : *lines) {
      RequireObject(lj, "line");
      IRLine line;
      if (const json* segs = Array(lj, "segs")) {
        for (const json& sj : *segs) {
          RequireObject(sj, "seg");
          IRSeg seg;
          Member(sj, "text", seg.text);
          Member(sj, "bold", seg.bold);
          line.segs.push_back(std::move(seg));
        }
      }
      b.lines.push_back(std::move(line));
    }
  }
  return b;
}

}  // namespace

base::Result<DocIR> DocIRFromJson(const json& j) {
  // One bad member anywhere fails the whole document; ir is local, so no half-read result gets
  // out.
  try {
    RequireObject(j, "ir");
    DocIR ir;
    Member(j, "engine", ir.engine);
    Member(j, "ms", ir.ms);
    Member(j, "error", ir.error);
    if (const json* pages = Array(j, "pages")) {
      for (const json& pj : *pages) {
        RequireObject(pj, "page");
        IRPage page;
        Member(pj, "index", page.index);
        Member(pj, "width", page.width);
        Member(pj, "height", page.height);
        if (const json* blocks = Array(pj, "blocks")) {
          for (const json& bj : *blocks) page.blocks.push_back(ReadBlock(bj));
        }
        ir.pages.push_back(std::move(page));
      }
    }
    return ir;
  } catch (const std::exception& e) {
    return base::Fail(base::kInvalidArgument, "document IR: {}", e.what());
  }
}

json DocIRToJson(const DocIR& ir) {
  json pages = json::array();
  for (const IRPage& p : ir.pages) {
    json blocks = json::array();
    for (const IRBlock& b : p.blocks) {
      json polygon = json::array();
      // Two numbers in braces become a JSON array, whereas the lists of string-keyed pairs below
      // become objects.
      for (const auto& pt : b.polygon) polygon.push_back({pt[0], pt[1]});
      json lines = json::array();
      for (const IRLine& l : b.lines) {
        json segs = json::array();
        for (const IRSeg& s : l.segs) segs.push_back({{"text", s.text}, {"bold", s.bold}});
        lines.push_back({{"segs", segs}});
      }
      blocks.push_back({{"label", b.label},
                        {"reading_order", b.reading_order},
                        {"polygon", polygon},
                        {"confidence", b.confidence},
                        {"lines", lines},
                        {"rule", b.rule}});
    }
    pages.push_back({{"index", p.index}, {"width", p.width}, {"height", p.height}, {"blocks", blocks}});
  }
  return {{"engine", ir.engine}, {"pages", pages}, {"ms", ir.ms}, {"error", ir.error}};
}

}  // namespace quorel::document
