#pragma once
// Grounded replies of document-parsing vision models: each region of a page
// is introduced by "<|det|>label[x1, y1, x2, y2]<|/det|>" and followed by its
// text. ParseDetBlocks splits such a reply into regions and the plain text a
// user should see. Pure functions.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quorel::docblocks {

// One recognised region; JSON {"label", "bbox", "text"}.
struct DetBlock {
  std::string label;              // trimmed, as the model names it
  std::array<int64_t, 4> bbox{};  // x1, y1, x2, y2 in the model's own coordinates
  std::string text;               // exactly as it follows the header

  bool operator==(const DetBlock&) const = default;
};

void to_json(nlohmann::json& j, const DetBlock& b);

struct DetParse {
  std::vector<DetBlock> blocks;
  std::string plain;
};

// A reply without "<|det|>" comes back unchanged with no blocks; otherwise
// every header that reads becomes a block and only the markers (and the
// headers that read) leave the plain text. Never fails.
DetParse ParseDetBlocks(std::string_view raw);

// Where a header without its closing marker ends: just past the first "]"
// after the first "[" from `start`, when no line feed comes before that "]";
// npos otherwise.
size_t CoordEnd(std::string_view raw, size_t start);

// The label and box of one header: the label before the last "[", four
// comma-separated numbers up to the first "]" after it (truncated toward
// zero). False when it does not read.
bool ParseDetHeader(std::string_view header, DetBlock& out);

}  // namespace quorel::docblocks
