#include "internal/docedit/splice_html_reader.h"

#include <expat.h>

#include <charconv>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/docedit/splice_validate.h"
#include "internal/document/html/html_expat.h"
#include "internal/document/html/html_tree.h"
#include "internal/document/html/html_vocabulary.h"

namespace quorel::docedit {
namespace {

using document::HtmlKid;
using document::HtmlNode;

std::string_view LocalName(std::string_view name) {
  const size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The value of the last attribute with that local name, as the tree's
// lookup finds it; nullptr when there is none.
const XML_Char* AttrOf(const XML_Char** attrs, std::string_view key) {
  const XML_Char* found = nullptr;
  for (size_t i = 0; attrs[i] != nullptr; i += 2) {
    if (LocalName(attrs[i]) == key) found = attrs[i + 1];
  }
  return found;
}

std::string_view AttrOr(const XML_Char** attrs, std::string_view key) {
  const XML_Char* v = AttrOf(attrs, key);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

int64_t BlockID(const XML_Char** attrs) {
  const XML_Char* v = AttrOf(attrs, "data-dx-b");
  if (v == nullptr) return 0;
  std::optional<int64_t> id = document::HtmlIntAttr(v);
  return id && *id > 0 ? *id : 0;
}

int64_t AtomID(std::string_view v) {
  int64_t id = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), id);
  if (ec != std::errc() || ptr != v.data() + v.size() || id <= 0) return 0;
  return id;
}

bool IsParaOrHeading(std::string_view name) { return name == "p" || IsHeadingName(name); }

// Follows the page's elements as they open and close. Each open element has
// a frame that says how its children are read: for blocks, for a
// paragraph's runs or not at all, and in which mode the markup check walks
// them.
class Reader {
 public:
  Reader(XML_Parser parser, const SourceIndex& idx, SpliceHTMLRead& out,
         const SpliceBlockSink* sink)
      : parser_(parser), idx_(idx), out_(out), sink_(sink) {}

  static void OnStart(void* data, const XML_Char* name, const XML_Char** attrs) {
    static_cast<Reader*>(data)->Start(name, attrs);
  }
  static void OnEnd(void* data, const XML_Char* /*name*/) { static_cast<Reader*>(data)->End(); }
  static void OnText(void* data, const XML_Char* s, int len) {
    static_cast<Reader*>(data)->Text(std::string_view(s, static_cast<size_t>(len)));
  }
  // Stops the read; the first reason given is the one reported.
  void Refuse(std::string why) {
    if (refused_.empty()) refused_ = std::move(why);
    XML_StopParser(parser_, XML_FALSE);
  }
  const std::string& refused() const { return refused_; }

  // Gives the sink the blocks it has not had yet: at least kHandOver of
  // them unless `rest`. Every block is complete when a new one is about to
  // be added.
  void HandOver(bool rest) {
    if (sink_ == nullptr || !*sink_) return;
    const size_t count = out_.blocks.size() - handed_;
    if (count == 0 || (!rest && count < kHandOver)) return;
    (*sink_)(std::span<SpliceBlock>(out_.blocks).subspan(handed_, count), handed_);
    handed_ = out_.blocks.size();
  }

 private:
  static constexpr size_t kHandOver = 2048;

  // kLocked: inside a placeholder or a read-only block, whose text the
  // save never reads.
  enum class Collect : uint8_t { kBlocks, kRuns, kLocked, kNone };
  enum class Check : uint8_t { kBlock, kInline, kNone };
  struct Frame {
    Collect collect = Collect::kNone;
    Check check = Check::kNone;
    SpliceMarks marks;
  };

  void InlineError(base::Error e) {
    if (!out_.inline_error) out_.inline_error = std::move(e);
  }

  // Character data since the last tag is one text child of the element on
  // top, as the tree holds it.
  void FlushText() {
    if (text_.empty()) return;
    if (!frames_.empty() && frames_.back().collect == Collect::kRuns) {
      out_.blocks.back().runs.push_back(RunWithMarks(std::move(text_), frames_.back().marks));
    }
    text_.clear();
  }

  Check ChildCheck(const Frame& parent, std::string_view name, const XML_Char** attrs) {
    if (parent.check == Check::kBlock) {
      if (IsParaOrHeading(name)) return Check::kInline;
      if (name == "table" || name == "thead" || name == "tbody" || name == "tr" || name == "td" ||
          name == "th") {
        return Check::kBlock;
      }
      if (!AttrOr(attrs, "data-dx-block").empty()) return Check::kNone;
      if (name == "div" && attrs[0] == nullptr) return Check::kBlock;
      InlineError(MakeSpliceError(
          {400,
           fmt::format("Неподдерживаемая блочная разметка (<{}>): в режиме чужого документа "
                       "разрешены только существующие блоки.",
                       name),
           {}}));
      return Check::kNone;
    }
    if (parent.check == Check::kInline) {
      if (!SpliceInlineAllowed().contains(name)) {
        InlineError(MakeSpliceError(
            {400,
             fmt::format("Неподдерживаемое форматирование (<{}>): ссылки, шрифты, цвета, размеры и "
                         "вложенные блоки в режиме чужого документа недоступны.",
                         name),
             {}}));
        return Check::kNone;
      }
      if (name == "span" && !AttrOr(attrs, "style").empty()) {
        InlineError(MakeSpliceError({400,
                                     "Неподдерживаемое форматирование (span style): цвет, шрифт и "
                                     "размер в режиме чужого документа недоступны.",
                                     {}}));
        return Check::kNone;
      }
      return Check::kInline;
    }
    return Check::kNone;
  }

  // How the children of a new element are collected; appends the block or
  // run the element itself gives.
  Frame ChildCollect(const Frame& parent, std::string_view name, const XML_Char** attrs) {
    Frame f;
    if (parent.collect == Collect::kLocked) {
      f.collect = Collect::kLocked;
      return f;
    }
    if (parent.collect == Collect::kBlocks) {
      if (IsParaOrHeading(name)) {
        int64_t id = BlockID(attrs);
        if (id == 0) {
          ++out_.unaddressed;
          return f;
        }
        SpliceBlock b;
        b.id = id;
        b.kind = BlockKind::kPara;
        b.heading = HeadingLevelFromTag(name);
        b.pid = std::string(AttrOr(attrs, "data-dx-pid"));
        HandOver(false);
        out_.blocks.push_back(std::move(b));
        f.collect = Collect::kRuns;
      } else if (name == "table") {
        // Collected from the table's own tree once it is complete.
      } else if (std::string_view atom = AttrOr(attrs, "data-dx-block"); !atom.empty()) {
        if (int64_t id = AtomID(atom); id > 0) {
          SpliceBlock b;
          b.id = id;
          b.kind = BlockKind::kTable;
          b.atom = true;
          HandOver(false);
          out_.blocks.push_back(std::move(b));
        }
        f.collect = Collect::kLocked;
      } else {
        f.collect = Collect::kBlocks;
      }
      return f;
    }
    if (parent.collect != Collect::kRuns) return f;
    SpliceMarks m = parent.marks;
    if (AddTagMark(name, m)) {
      // a formatting tag: its content runs with the mark
    } else if (name == "br") {
      out_.blocks.back().runs.push_back(RunWithMarks("\n", parent.marks));
      return f;
    } else if (name == "span") {
      std::string_view raw = AttrOr(attrs, "data-dx-raw");
      std::string_view img = AttrOr(attrs, "data-dx-img");
      if (!raw.empty() || !img.empty()) {
        SpliceRun r;
        if (!raw.empty()) {
          r.raw_id = std::string(raw);
        } else {
          r.img_id = std::string(img);
        }
        out_.blocks.back().runs.push_back(std::move(r));
        f.collect = Collect::kLocked;
        return f;
      }
    }
    f.collect = Collect::kRuns;
    f.marks = std::move(m);
    return f;
  }

  void Start(const XML_Char* qname, const XML_Char** attrs) {
    // The tree reader's own root counts as a level: the page may nest as
    // deep as that reader allows, no deeper.
    if (depth_ > document::kMaxHtmlDepth + 1) {
      Refuse("elements nested deeper than 512");
      return;
    }
    ++depth_;
    FlushText();
    std::string_view name = LocalName(qname);
    if (frames_.empty()) {
      // The wrapper around the page: its children are the page's top level.
      frames_.push_back({Collect::kBlocks, Check::kBlock, {}});
      return;
    }
    const Frame& parent = frames_.back();
    Frame f = ChildCollect(parent, name, attrs);
    f.check = ChildCheck(parent, name, attrs);
    if (table_ || name == "table") TableStart(parent, name, attrs);
    frames_.push_back(std::move(f));
  }

  void End() {
    if (depth_ > 1) --depth_;
    FlushText();
    if (!frames_.empty()) frames_.pop_back();
    if (table_) TableEnd();
  }

  void Text(std::string_view s) {
    if (!frames_.empty() && frames_.back().collect == Collect::kRuns) text_.append(s);
    // Tables are looked at whole when they end, but for what stands in a
    // locked element: the table's tree is not looked at then.
    const Collect where = frames_.empty() ? Collect::kNone : frames_.back().collect;
    if ((where == Collect::kLocked || (!table_ && where == Collect::kBlocks)) && !out_.stray_text &&
        !IsBlankText(s)) {
      out_.stray_text = true;
    }
    if (table_) {
      auto& kids = table_stack_.back()->kids;
      if (kids.empty() || kids.back().node) kids.push_back(HtmlKid{});
      kids.back().text.append(s);
    }
  }

  // A table is kept as a tree, as the page's tree would hold it, from its
  // start tag to its end tag.
  void TableStart(const Frame& parent, std::string_view name, const XML_Char** attrs) {
    auto node = std::make_unique<HtmlNode>();
    node->name = name;
    for (size_t i = 0; attrs[i] != nullptr; i += 2) {
      node->attrs.emplace_back(std::string(LocalName(attrs[i])), attrs[i + 1]);
    }
    HtmlNode* raw = node.get();
    if (!table_) {
      table_ = std::move(node);
      table_blocks_ = parent.collect == Collect::kBlocks;
    } else {
      table_stack_.back()->kids.push_back(HtmlKid{{}, std::move(node)});
    }
    table_stack_.push_back(raw);
  }

  void TableEnd() {
    table_stack_.pop_back();
    if (!table_stack_.empty()) return;
    // The table check meets this table first and then the tables inside it.
    if (!out_.table_error) {
      base::Result<> r = CompareClientTable(*table_, idx_);
      if (r) r = ValidateTableShapes(*table_, idx_);
      if (!r) out_.table_error = std::move(r.error());
    }
    if (table_blocks_) {
      std::vector<SpliceBlock> found;
      HtmlNode holder;
      holder.kids.push_back(HtmlKid{{}, std::move(table_)});
      if (!out_.stray_text && HasStrayText(holder)) out_.stray_text = true;
      CollectSpliceBlocks(holder, found);
      HandOver(false);
      for (SpliceBlock& b : found) out_.blocks.push_back(std::move(b));
    }
    table_.reset();
  }

  XML_Parser parser_;
  const SourceIndex& idx_;
  SpliceHTMLRead& out_;
  const SpliceBlockSink* sink_;
  size_t handed_ = 0;  // the blocks the sink has had
  std::string refused_;
  int depth_ = 1;
  std::vector<Frame> frames_;
  std::string text_;
  std::unique_ptr<HtmlNode> table_;
  std::vector<HtmlNode*> table_stack_;
  bool table_blocks_ = false;  // the table stands where blocks are collected
};

// Whether every named reference of the editor's table stands for a
// character outside ASCII: then expanding references never makes or
// unmakes the markup of a tag, and expanding and closing void tags may be
// done slice by slice, in either order.
bool ReferencesLeaveTagsAlone() {
  static const bool kAlone = [] {
    for (const auto& [name, rune] : document::NamedEntityRunes()) {
      if (rune < 0x80) return false;
    }
    return true;
  }();
  return kAlone;
}

// Gives `feed` the text ParseSpliceTree reads for `html` (named references
// expanded, void elements closed), in slices that end just after a tag, so
// that the whole text is never held at once. False when `feed` fails.
template <class Feed>
bool FeedPage(std::string_view html, Feed&& feed) {
  if (!ReferencesLeaveTagsAlone()) {
    std::string text = document::ExpandNamedEntities(html);
    text = document::NormalizeVoidTags(text);
    return feed(text);
  }
  constexpr size_t kSlice = size_t{64} << 10;
  std::string closed;  // the current slice with its void elements closed
  size_t copied = 0;   // the bytes of `html` taken into `closed`
  auto flush = [&] {
    std::string text = document::ExpandNamedEntities(closed);
    closed.clear();
    return feed(text);
  };
  // The tags as NormalizeVoidTags meets them.
  for (size_t i = html.find('<'); i != std::string_view::npos; i = html.find('<', i)) {
    const document::ScannedTag t = document::ScanHTMLTag(html, i);
    if (!t.ok) break;
    if (document::IsVoidTagName(t.name)) {
      // The tree reader trims the tag after expanding references, so a
      // reference to a space ("<br &nbsp;>") is trimmed with the blanks.
      // Expanding twice changes nothing: what a reference stands for is
      // never part of another.
      std::string raw(html.substr(i, t.end - 1 - i));
      if (raw.find('&') != std::string::npos) raw = document::ExpandNamedEntities(raw);
      const std::string_view body = base::TrimSpace(raw);
      if (body.empty() || body.back() != '/') {
        closed.append(html.substr(copied, i - copied));
        closed.append(body);
        closed += "/>";
        copied = t.end;
      }
    }
    i = t.end;
    if (closed.size() + (i - copied) >= kSlice) {
      closed.append(html.substr(copied, i - copied));
      copied = i;
      if (!flush()) return false;
    }
  }
  closed.append(html.substr(copied));
  return flush();
}

}  // namespace

base::Result<SpliceHTMLRead> ReadSpliceHTML(std::string_view html, const SourceIndex& idx,
                                            const SpliceBlockSink* sink) {
  document::ExpatParser parser(XML_ParserCreate("UTF-8"));
  if (!parser) return base::Fail(base::kInternal, "html: cannot create the XML reader");
  SpliceHTMLRead out;
  Reader reader(parser.get(), idx, out, sink);
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), Reader::OnStart, Reader::OnEnd);
  XML_SetCharacterDataHandler(parser.get(), Reader::OnText);
  document::RefuseDeclarations<Reader>(parser.get());
  // Fed in slices: the reader copies what it is given into its own buffer.
  constexpr size_t kSlice = size_t{64} << 10;
  auto feed = [&](std::string_view text, bool last) {
    return document::FeedExpat(parser.get(), text, last, kSlice);
  };
  if (!feed("<root>", false) ||
      !FeedPage(html, [&](std::string_view text) { return feed(text, false); }) ||
      !feed("</root>", true)) {
    return std::unexpected(document::HtmlReadError(parser.get(), reader.refused()));
  }
  reader.HandOver(true);
  return out;
}

}  // namespace quorel::docedit
