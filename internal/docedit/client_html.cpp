#include "internal/docedit/client_html.h"

#include <charconv>
#include <utility>

#include "internal/docedit/splice_html_reader.h"
#include "internal/docedit/splice_validate.h"

namespace quorel::docedit {
namespace {

using document::HtmlKid;
using document::HtmlNode;

void WalkSpliceInline(const HtmlNode& parent, const SpliceMarks& marks,
                      std::vector<SpliceRun>& out) {
  for (const HtmlKid& kid : parent.kids) {
    if (!kid.node) {
      if (!kid.text.empty()) out.push_back(RunWithMarks(kid.text, marks));
      continue;
    }
    const HtmlNode& n = *kid.node;
    const std::string& name = n.name;
    SpliceMarks m = marks;
    if (AddTagMark(name, m)) {
      // a formatting tag: its content runs with the mark
    } else if (name == "br") {
      out.push_back(RunWithMarks("\n", marks));
      continue;
    } else if (name == "span") {
      std::string_view raw = n.AttrOr("data-dx-raw");
      std::string_view img = n.AttrOr("data-dx-img");
      if (!raw.empty()) {
        SpliceRun r;
        r.raw_id = std::string(raw);
        out.push_back(std::move(r));
        continue;
      }
      if (!img.empty()) {
        SpliceRun r;
        r.img_id = std::string(img);
        out.push_back(std::move(r));
        continue;
      }
    }
    WalkSpliceInline(n, m, out);
  }
}

// A read-only block's id: the untrimmed value as a positive decimal.
int64_t AtomID(std::string_view v) {
  int64_t id = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), id);
  if (ec != std::errc() || ptr != v.data() + v.size() || id <= 0) return 0;
  return id;
}

// Whether anything but blanks stands anywhere in the node.
bool HasText(const HtmlNode& node) {
  for (const HtmlKid& kid : node.kids) {
    if (kid.node ? HasText(*kid.node) : !IsBlankText(kid.text)) return true;
  }
  return false;
}

// Whether a placeholder among a paragraph's runs (as WalkSpliceInline finds
// them) holds text: the save keeps the placeholder and never reads it.
bool HasLockedText(const HtmlNode& parent) {
  for (const HtmlKid& kid : parent.kids) {
    if (!kid.node) continue;
    const HtmlNode& n = *kid.node;
    if (n.name == "span" &&
        (!n.AttrOr("data-dx-raw").empty() || !n.AttrOr("data-dx-img").empty())) {
      if (HasText(n)) return true;
      continue;
    }
    if (n.name != "br" && HasLockedText(n)) return true;
  }
  return false;
}

void CollectTableBlocks(const HtmlNode& table, std::vector<SpliceBlock>& out) {
  if (int64_t id = SpliceBlockID(table); id > 0) {
    SpliceBlock b;
    b.id = id;
    b.kind = BlockKind::kTable;
    out.push_back(std::move(b));
  }
  // A paragraph without an id in a cell is not counted as unaddressed: the
  // table check refuses it, naming the table.
  for (const HtmlNode* row : document::HtmlTableRows(table)) {
    for (const HtmlKid& kid : row->kids) {
      if (kid.node && (kid.node->name == "td" || kid.node->name == "th"))
        CollectSpliceBlocks(*kid.node, out);
    }
  }
}

}  // namespace

bool IsHeadingName(std::string_view name) {
  return name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6';
}

int HeadingLevelFromTag(std::string_view name) {
  if (!IsHeadingName(name)) return 0;
  return std::min(name[1] - '0', 4);
}

int64_t SpliceBlockID(const HtmlNode& node) {
  const std::string* v = node.Attr("data-dx-b");
  if (v == nullptr) return 0;
  std::optional<int64_t> id = document::HtmlIntAttr(*v);
  return id && *id > 0 ? *id : 0;
}

std::vector<SpliceRun> SpliceInlineRuns(const HtmlNode& para) {
  std::vector<SpliceRun> out;
  WalkSpliceInline(para, SpliceMarks{}, out);
  return out;
}

void CollectSpliceBlocks(const HtmlNode& node, std::vector<SpliceBlock>& out, size_t* unaddressed) {
  for (const HtmlKid& kid : node.kids) {
    if (!kid.node) continue;
    const HtmlNode& n = *kid.node;
    if (n.name == "p" || IsHeadingName(n.name)) {
      int64_t id = SpliceBlockID(n);
      if (id == 0) {
        if (unaddressed != nullptr) ++*unaddressed;
        continue;
      }
      SpliceBlock b;
      b.id = id;
      b.kind = BlockKind::kPara;
      b.heading = HeadingLevelFromTag(n.name);
      b.pid = std::string(n.AttrOr("data-dx-pid"));
      b.runs = SpliceInlineRuns(n);
      out.push_back(std::move(b));
    } else if (n.name == "table") {
      CollectTableBlocks(n, out);
    } else if (std::string_view atom = n.AttrOr("data-dx-block"); !atom.empty()) {
      if (int64_t id = AtomID(atom); id > 0) {
        SpliceBlock b;
        b.id = id;
        b.kind = BlockKind::kTable;
        b.atom = true;
        out.push_back(std::move(b));
      }
    } else {
      CollectSpliceBlocks(n, out, unaddressed);
    }
  }
}

bool HasStrayText(const HtmlNode& node) {
  for (const HtmlKid& kid : node.kids) {
    if (!kid.node) {
      if (!IsBlankText(kid.text)) return true;
      continue;
    }
    const HtmlNode& n = *kid.node;
    if (n.name == "p" || IsHeadingName(n.name)) {
      if (HasLockedText(n)) return true;
      continue;
    }
    if (!n.AttrOr("data-dx-block").empty()) {
      if (HasText(n)) return true;
      continue;
    }
    if (HasStrayText(n)) return true;
  }
  return false;
}

base::Result<std::unique_ptr<HtmlNode>> ParseSpliceTree(std::string_view html) {
  return document::ParseHTMLFrag(document::NormalizeVoidTags(document::ExpandNamedEntities(html)));
}

base::Result<std::vector<SpliceBlock>> ParseSpliceHTML(std::string_view html,
                                                       const SourceIndex* idx) {
  return ParseSpliceHTMLWith(html, idx, nullptr);
}

base::Result<std::vector<SpliceBlock>> ParseSpliceHTMLWith(std::string_view html,
                                                           const SourceIndex* idx,
                                                           const SpliceBlockSink* sink) {
  if (idx == nullptr)
    return MakeSpliceError({400, "Разбор HTML: нет индекса исходного документа.", {}});
  // Read in one pass, without the page's whole tree: the blocks, and what
  // the markup and table checks would find on that tree.
  auto read = ReadSpliceHTML(html, *idx, sink);
  if (!read)
    return MakeSpliceError({400, "HTML документа не разобран: " + read.error().What(), {}});
  std::vector<SpliceBlock>& blocks = read->blocks;
  // A paragraph typed in without an id is an added block, not one to leave
  // out: saving without it would lose its text and report no change.
  if (read->unaddressed > 0) return std::unexpected(BlocksAddedOrRemoved());
  if (auto r = ValidateBlockSequence(*idx, blocks); !r) return r.error();
  if (auto r = ValidateBlockKinds(*idx, blocks); !r) return r.error();
  if (read->inline_error) return *std::move(read->inline_error);
  if (read->table_error) return *std::move(read->table_error);
  // Text outside every paragraph would be dropped by the save, not kept.
  if (read->stray_text) return std::unexpected(StrayTextRefused());
  if (auto r = ValidatePids(*idx, blocks); !r) return r.error();
  return std::move(blocks);
}

}  // namespace quorel::docedit
