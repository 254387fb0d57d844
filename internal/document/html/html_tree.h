#pragma once
// The editor's HTML as a small element tree: named references of the
// editor's table replaced, void elements closed, then read by a strict XML
// reader (expat; a DOCTYPE or entity declaration is refused, nesting is
// capped). Also the small attribute and table helpers the readers of the
// editor's HTML share. Pure, thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace quorel::document {

struct HtmlNode;

// One child: text (kept as it stands) or an element.
struct HtmlKid {
  std::string text;
  std::unique_ptr<HtmlNode> node;
};

struct HtmlNode {
  std::string name;  // local name, case kept
  std::vector<std::pair<std::string, std::string>> attrs;  // local names, in order
  std::vector<HtmlKid> kids;

  // The value of the attribute (the last one when a local name repeats),
  // or nullptr.
  const std::string* Attr(std::string_view name) const;
  // The value, or empty.
  std::string_view AttrOr(std::string_view name) const;
};

// Elements nested deeper than this make the fragment unreadable as XML.
inline constexpr int kMaxHtmlDepth = 512;

// `s` with every "&name;" whose name is in the editor's reference table
// replaced by its character; other references are left for the XML reader.
std::string ExpandNamedEntities(std::string_view s);

// `s` with every void element (br, img, hr, ...) that is not self-closed
// rewritten as self-closed; everything else unchanged.
std::string NormalizeVoidTags(std::string_view s);

struct ScannedTag {
  std::string name;  // lower-cased; empty for an end tag or a comment
  size_t end = 0;    // just past its ">" (the end of `s` when not ok)
  bool ok = false;   // a ">" (or "-->") was found
};
// The tag that begins with the "<" at `start`.
ScannedTag ScanHTMLTag(std::string_view s, size_t start);

// The fragment read as XML under a wrapper element "root"; returns the
// wrapper's node, whose kids are the fragment's top-level text and elements.
// Fails with the XML reader's error.
base::Result<std::unique_ptr<HtmlNode>> ParseHTMLFrag(std::string_view html);

// The trimmed value as a decimal integer with an optional sign; nullopt for
// an empty value, any other character or a number beyond int64.
std::optional<int64_t> HtmlIntAttr(std::string_view v);

// The tr elements of a table element in document order: found among its
// children and below every child that is neither tr nor table.
std::vector<const HtmlNode*> HtmlTableRows(const HtmlNode& table);

}  // namespace quorel::document
