#include "internal/docedit/splice_checks.h"

#include <expat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <stop_token>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/docedit/records.h"
#include "internal/docedit/splice.h"
#include "internal/docedit/splice_validate.h"
#include "internal/document/docx/part_names.h"
#include "internal/document/docx/read/relationships.h"
#include "internal/document/docx/read/xml_tree.h"

namespace quorel::docedit {
namespace {

constexpr char kSep = '\x01';
constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kW14Ns = "http://schemas.microsoft.com/office/word/2010/wordml";
constexpr std::string_view kRelNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

enum class FieldFault { kNone, kEndWithoutBegin, kSeparateWithoutBegin, kUnclosed };

using Counts = std::map<std::string, int, std::less<>>;

// What one pass over a part finds.
struct PartStats {
  std::string xml_error;
  FieldFault field = FieldFault::kNone;
  int depth = 0;
  Counts bm_start, bm_end, cm_start, cm_end;
  std::map<std::pair<std::string, std::string>, int> ids;  // (element, id)
  std::vector<std::pair<std::string, std::string>> id_order;  // first seen first
  Counts para_ids;
  std::map<std::pair<std::string, std::string>, int> unresolved;  // (local name, id)
  const document::DocxRels* rels = nullptr;
  // Set when the part is read without namespace processing: the prefixes
  // that stand for the three namespaces.
  const std::map<std::string, std::string_view, std::less<>>* prefixes = nullptr;
  XML_Error error_code = XML_ERROR_NONE;
  int open = 0;       // elements open at this point of the pass
  int max_depth = 0;  // the deepest nesting met, the root being 1
  // Kept when set: the field characters in order ('b', 's', 'e'), and the
  // namespace declarations of the root element (prefix, name).
  std::string* fields = nullptr;
  std::vector<std::pair<std::string, std::string>>* root_decls = nullptr;
  bool decls_below_root = false;  // a declaration on an element inside the root
  std::string field_seq;          // what `fields` gathered
  int64_t error_at = -1;          // the byte where the pass stopped on an error
};

struct Name {
  std::string_view ns;
  std::string_view local;
};
Name Split(const PartStats& st, const XML_Char* full) {
  std::string_view s(full);
  if (st.prefixes != nullptr) {
    size_t colon = s.find(':');
    if (colon == std::string_view::npos) return {{}, s};
    auto it = st.prefixes->find(s.substr(0, colon));
    return {it == st.prefixes->end() ? std::string_view("?") : it->second, s.substr(colon + 1)};
  }
  size_t at = s.find(kSep);
  if (at == std::string_view::npos) return {{}, s};
  return {s.substr(0, at), s.substr(at + 1)};
}

std::string_view WmlAttr(const PartStats& st, const XML_Char** attrs, std::string_view local) {
  for (size_t i = 0; attrs[i] != nullptr; i += 2) {
    Name n = Split(st, attrs[i]);
    if (n.ns == kMainNs && n.local == local) return attrs[i + 1];
  }
  return {};
}

void XMLCALL OnStart(void* data, const XML_Char* full, const XML_Char** attrs) {
  auto& st = *static_cast<PartStats*>(data);
  st.max_depth = std::max(st.max_depth, ++st.open);
  Name el = Split(st, full);
  if (el.ns == kMainNs) {
    if (el.local == "fldChar") {
      std::string_view type = base::TrimSpace(WmlAttr(st, attrs, "fldCharType"));
      if (st.fields != nullptr && (type == "begin" || type == "separate" || type == "end"))
        *st.fields += type[0];
      if (type == "begin") {
        ++st.depth;
      } else if (type == "end") {
        if (--st.depth < 0 && st.field == FieldFault::kNone) st.field = FieldFault::kEndWithoutBegin;
      } else if (type == "separate" && st.depth <= 0 && st.field == FieldFault::kNone) {
        st.field = FieldFault::kSeparateWithoutBegin;
      }
    } else {
      Counts* c = el.local == "bookmarkStart"       ? &st.bm_start
                  : el.local == "bookmarkEnd"       ? &st.bm_end
                  : el.local == "commentRangeStart" ? &st.cm_start
                  : el.local == "commentRangeEnd"   ? &st.cm_end
                                                    : nullptr;
      if (c != nullptr) ++(*c)[std::string(WmlAttr(st, attrs, "id"))];
    }
  }
  const bool unique = el.ns == kMainNs && UniqueIDElements().contains(el.local);
  for (size_t i = 0; attrs[i] != nullptr; i += 2) {
    Name a = Split(st, attrs[i]);
    std::string_view v = attrs[i + 1];
    if (v.empty()) continue;
    if (a.ns == kMainNs && a.local == "id" && unique) {
      std::pair<std::string, std::string> key{std::string(el.local), std::string(v)};
      if (++st.ids[key] == 1) st.id_order.push_back(std::move(key));
    } else if (a.ns == kW14Ns && a.local == "paraId") {
      ++st.para_ids[std::string(v)];
    }
    if (a.ns == kRelNs && (a.local == "id" || a.local == "embed" || a.local == "link") &&
        st.rels != nullptr && !st.rels->contains(v)) {
      ++st.unresolved[{std::string(a.local), std::string(v)}];
    }
  }
}

void XMLCALL OnEnd(void* data, const XML_Char* /*full*/) { --static_cast<PartStats*>(data)->open; }

void XMLCALL OnNamespace(void* data, const XML_Char* prefix, const XML_Char* uri) {
  auto& st = *static_cast<PartStats*>(data);
  // Called before the start of the element that declares it.
  if (st.open > 0 || uri == nullptr || st.root_decls == nullptr) {
    st.decls_below_root = true;
    return;
  }
  st.root_decls->emplace_back(prefix != nullptr ? prefix : "", uri);
}

using Prefixes = std::map<std::string, std::string_view, std::less<>>;

// One pass over `part`; `st` may ask for the fields and declarations. A
// stop requested ends the pass between slices, as an error.
PartStats Scan(std::string_view part, const document::DocxRels* rels,
               const Prefixes* prefixes = nullptr, PartStats st = {},
               const std::stop_token& stop = {}) {
  st.rels = rels;
  st.prefixes = prefixes;
  XML_Parser parser = prefixes != nullptr ? XML_ParserCreate("UTF-8")
                                          : XML_ParserCreateNS("UTF-8", kSep);
  XML_SetUserData(parser, &st);
  XML_SetElementHandler(parser, OnStart, OnEnd);
  if (prefixes == nullptr) XML_SetStartNamespaceDeclHandler(parser, OnNamespace);
  // Fed in slices: the reader copies what it is given into a buffer of its
  // own, which then stays small.
  constexpr size_t kSlice = size_t{64} << 10;
  size_t at = 0;
  do {
    if (stop.stop_requested()) {
      st.xml_error = "stopped";
      break;
    }
    const size_t n = std::min(kSlice, part.size() - at);
    const bool last = at + n == part.size();
    if (XML_Parse(parser, part.data() + at, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) ==
        XML_STATUS_ERROR) {
      st.error_code = XML_GetErrorCode(parser);
      st.error_at = XML_GetCurrentByteIndex(parser);
      st.xml_error = fmt::format("{} (строка {}, столбец {})",
                                 XML_ErrorString(XML_GetErrorCode(parser)),
                                 XML_GetCurrentLineNumber(parser),
                                 XML_GetCurrentColumnNumber(parser));
      break;
    }
    at += n;
  } while (at < part.size());
  XML_ParserFree(parser);
  if (st.field == FieldFault::kNone && st.depth != 0) st.field = FieldFault::kUnclosed;
  return st;
}

base::Error Refuse(std::string message, std::vector<int64_t> blocks = {}) {
  return MakeSpliceError({409, std::move(message), std::move(blocks)});
}

int CountOf(const Counts& c, const std::string& key) {
  auto it = c.find(key);
  return it == c.end() ? 0 : it->second;
}

// An id whose starts and ends differ in `now` and whose counts the edit
// changed.
bool NewImbalance(const Counts& start, const Counts& end, const PartStats* before,
                  const Counts PartStats::*bstart, const Counts PartStats::*bend) {
  std::set<std::string> keys;
  for (const auto& [k, n] : start) keys.insert(k);
  for (const auto& [k, n] : end) keys.insert(k);
  for (const std::string& k : keys) {
    const int s = CountOf(start, k);
    const int e = CountOf(end, k);
    if (s == e) continue;
    if (before == nullptr) return true;
    if (CountOf(before->*bstart, k) != s || CountOf(before->*bend, k) != e) return true;
  }
  return false;
}

}  // namespace

bool TableShapeEqual(const TableShape* a, const TableShape* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->id != b->id || a->opaque != b->opaque || a->rows.size() != b->rows.size()) return false;
  for (size_t r = 0; r < a->rows.size(); ++r) {
    const RowShape& ra = a->rows[r];
    const RowShape& rb = b->rows[r];
    if (ra.cells.size() != rb.cells.size()) return false;
    for (size_t c = 0; c < ra.cells.size(); ++c) {
      const CellShape& ca = ra.cells[c];
      const CellShape& cb = rb.cells[c];
      if (ca.grid_span != cb.grid_span || ca.v_merge != cb.v_merge ||
          ca.blocks.size() != cb.blocks.size()) {
        return false;
      }
      for (size_t k = 0; k < ca.blocks.size(); ++k) {
        if (ca.blocks[k].kind != cb.blocks[k].kind) return false;
        if (!TableShapeEqual(ca.blocks[k].table, cb.blocks[k].table)) return false;
      }
    }
  }
  return true;
}

namespace {

// The tables of the result, `now` its index, against those of the source.
base::Result<> CompareTableShapes(const base::Result<SourceIndex>& now,
                                  const SourceIndex* orig_idx) {
  if (!now) return Refuse("Результат правки не разбирается как документ: " + now.error().What());
  if (now->shapes.size() != orig_idx->shapes.size())
    return Refuse("Структура таблиц изменена: число таблиц не совпадает.");
  for (size_t i = 0; i < now->shapes.size(); ++i) {
    const TableShape* before = orig_idx->shapes[i].get();
    if (!TableShapeEqual(before, now->shapes[i].get()))
      return Refuse(fmt::format("Структура таблицы {} изменена.", before->id), {before->id});
  }
  return base::Ok();
}

// One paragraph block the edits changed: where it starts, its bytes before
// and after.
struct ChangedPara {
  int64_t start = 0;
  std::string_view before;
  std::string now;
};

// The paragraphs the edits changed, when the result keeps every block of
// the source where the index found it: each edit lies inside one paragraph
// block, and that paragraph's new bytes read as one paragraph element, the
// whole of them. The block walk never looks inside a paragraph, so such a
// result has the source's blocks and table shapes; its bytes elsewhere are
// the source's, which read. None otherwise.
std::optional<std::vector<ChangedPara>> ChangedParagraphs(std::string_view old_main,
                                                          const SourceIndex& idx,
                                                          const std::vector<ByteEdit>& edits) {
  std::vector<const BlockSource*> paras;
  for (const BlockSource& b : idx.blocks) {
    if (b.kind != BlockKind::kPara) continue;
    if (b.start < 0 || b.end > static_cast<int64_t>(old_main.size()) || b.start >= b.end)
      return std::nullopt;
    if (!paras.empty() && paras.back()->end > b.start) return std::nullopt;
    paras.push_back(&b);
  }
  // The edits of each paragraph, moved to its own offsets.
  std::map<const BlockSource*, std::vector<ByteEdit>> by_para;
  for (const ByteEdit& e : edits) {
    auto it = std::upper_bound(paras.begin(), paras.end(), e.start,
                               [](int64_t at, const BlockSource* b) { return at < b->start; });
    if (it == paras.begin()) return std::nullopt;
    const BlockSource* p = *std::prev(it);
    if (e.start < p->start || e.end < e.start || e.end > p->end) return std::nullopt;
    by_para[p].push_back({e.start - p->start, e.end - p->start, e.repl, e.seq});
  }
  std::vector<ChangedPara> out;
  for (auto& [p, local] : by_para) {
    std::string_view before = old_main.substr(p->start, p->end - p->start);
    base::Result<std::string> now = ApplyByteEdits(before, std::move(local));
    if (!now) return std::nullopt;
    auto tree = document::ParseXmlTree(*now);
    if (!tree || tree->Root() == nullptr) return std::nullopt;
    const document::XNode& root = *tree->Root();
    if (root.name != "p" || root.raw_start != 0 ||
        root.raw_end != static_cast<int64_t>(now->size()))
      return std::nullopt;
    out.push_back({p->start, before, std::move(*now)});
  }
  return out;
}

std::string EscapeAttrValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '"') {
      out += "&quot;";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// The source part's pass, and the namespaces its root declares.
class SourcePartScan {
 public:
  std::optional<document::DocxRels> rels;
  PartStats stats;
  std::vector<std::pair<std::string, std::string>> root_decls;
  // A source that uses a prefix it never declares is read by the checks
  // with its prefixes taken by their usual meaning: that pass.
  Prefixes prefixes;
  std::string wml_prefix;
  std::optional<PartStats> prefixed;

  // One paragraph read where the source's root declares its namespaces, or
  // by the prefixes' usual meaning.
  PartStats ScanParagraph(std::string_view para) const {
    std::string doc = "<x";
    for (const auto& [prefix, uri] : prefixed ? decltype(root_decls){} : root_decls) {
      doc += prefix.empty() ? std::string(" xmlns=\"") : " xmlns:" + prefix + "=\"";
      doc += EscapeAttrValue(uri);
      doc += '"';
    }
    doc += '>';
    doc += para;
    doc += "</x>";
    std::string fields;
    PartStats st;
    st.fields = &fields;
    PartStats out =
        Scan(doc, rels ? &*rels : nullptr, prefixed ? &prefixes : nullptr, std::move(st));
    out.fields = nullptr;
    out.field_seq = std::move(fields);
    return out;
  }

  // Whether the result's pass would read what the source's did: every
  // declaration stands on the root, so a paragraph reads alike alone under
  // the root's declarations and in place, and each changed paragraph, read
  // so before and after, is sound and counts the same fields, ranges,
  // identifiers and references; nor does it nest deeper than the index's
  // reader allows.
  //
  // A source read by the prefixes' usual meaning: the result is too when
  // every changed paragraph comes after the place where the source's
  // namespace-aware pass stopped, since the result's stops there as well.
  bool ReadsAlike(const std::vector<ChangedPara>& changed) const {
    const PartStats* whole = &stats;
    if (prefixed) {
      whole = &*prefixed;
      for (const ChangedPara& c : changed) {
        if (c.start <= stats.error_at) return false;
      }
    } else if (stats.decls_below_root) {
      return false;
    }
    if (!whole->xml_error.empty()) return false;
    int grow = 0;
    for (const ChangedPara& c : changed) {
      PartStats a = ScanParagraph(c.before);
      PartStats b = ScanParagraph(c.now);
      if (!a.xml_error.empty() || !b.xml_error.empty()) return false;
      if (a.field_seq != b.field_seq || a.bm_start != b.bm_start || a.bm_end != b.bm_end ||
          a.cm_start != b.cm_start || a.cm_end != b.cm_end || a.ids != b.ids ||
          a.para_ids != b.para_ids || a.unresolved != b.unresolved) {
        return false;
      }
      grow = std::max(grow, b.max_depth - a.max_depth);
    }
    return whole->max_depth + grow <= document::kMaxXmlDepth;
  }
};

void SourcePartScanFree::operator()(SourcePartScan* scan) const { delete scan; }

SourcePartScanPtr ScanSourcePart(std::string_view old_main, std::string_view main_name,
                                 const FidelityPackage* pkg, const std::stop_token& stop) {
  SourcePartScanPtr scan(new SourcePartScan);
  if (pkg != nullptr) {
    const std::string* data = pkg->Part(document::PartRelsName(main_name));
    scan->rels = data != nullptr ? document::ParseDocRels(*data) : document::DocxRels{};
  }
  PartStats st;
  st.root_decls = &scan->root_decls;
  const document::DocxRels* rels = scan->rels ? &*scan->rels : nullptr;
  scan->stats = Scan(old_main, rels, nullptr, std::move(st), stop);
  scan->stats.root_decls = nullptr;
  if (scan->stats.error_code == XML_ERROR_UNBOUND_PREFIX) {
    // The prefix the index would find, as CheckSplicedDocument takes it.
    scan->wml_prefix = WmlPrefixOf(old_main);
    scan->prefixes = {{scan->wml_prefix, kMainNs}, {"w14", kW14Ns}, {"r", kRelNs}};
    scan->prefixed = Scan(old_main, rels, &scan->prefixes, {}, stop);
  }
  return scan;
}

base::Result<> CheckTableStructureUnchanged(std::string_view out, const SourceIndex* orig_idx) {
  if (orig_idx == nullptr) return base::Ok();
  return CompareTableShapes(BuildSourceIndex(out), orig_idx);
}

base::Result<> CheckSplicedDocument(std::string_view out, std::string_view old_main,
                                    std::string_view main_name, const FidelityPackage* pkg,
                                    const SourceIndex* orig_idx, const std::vector<ByteEdit>* edits,
                                    const SourcePartScan* source) {
  // Edits that stay inside paragraphs which still read as paragraphs keep
  // the tables as they were; the result then needs no index of its own
  // unless it nests deeper than the index's reader allows.
  std::optional<std::vector<ChangedPara>> changed;
  if (orig_idx != nullptr && edits != nullptr)
    changed = ChangedParagraphs(old_main, *orig_idx, *edits);
  const bool kept_blocks = changed.has_value();
  // When, besides, the changed paragraphs read alike before and after in
  // the source's pass, the result's pass would find exactly what the
  // source's found: every check passes as it did for the source.
  if (kept_blocks && source != nullptr && (pkg == nullptr) == !source->rels.has_value() &&
      (!source->prefixed || source->wml_prefix == orig_idx->prefix) &&
      source->ReadsAlike(*changed)) {
    return base::Ok();
  }
  // Otherwise the result's tables are indexed on a second thread while the
  // part is scanned here: both read the whole part.
  std::optional<base::Result<SourceIndex>> now_idx;
  std::jthread indexer;
  if (orig_idx != nullptr && !kept_blocks) {
    try {
      indexer = std::jthread([&now_idx, out] {
        try {
          now_idx.emplace(BuildSourceIndex(out));
        } catch (const std::exception& e) {
          now_idx.emplace(base::Fail("docx checks: index the result: {}", e.what()));
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: indexed below, after the scan.
    }
  }
  std::optional<document::DocxRels> rels;
  if (pkg != nullptr) {
    const std::string* data = pkg->Part(document::PartRelsName(main_name));
    rels = data != nullptr ? document::ParseDocRels(*data) : document::DocxRels{};
  }
  const document::DocxRels* rels_ptr = rels ? &*rels : nullptr;
  PartStats now = Scan(out, rels_ptr);
  // A source that already uses a prefix it never declares is read without
  // namespace processing, its prefixes taken by their usual meaning, so that
  // the flaw it came with does not stop every save.
  Prefixes prefixes;
  if (now.error_code == XML_ERROR_UNBOUND_PREFIX &&
      Scan(old_main, rels_ptr).error_code == XML_ERROR_UNBOUND_PREFIX) {
    prefixes = {{orig_idx != nullptr ? orig_idx->prefix : WmlPrefixOf(old_main), kMainNs},
                {"w14", kW14Ns},
                {"r", kRelNs}};
    now = Scan(out, rels_ptr, &prefixes);
  }
  if (!now.xml_error.empty())
    return Refuse("Результат правки не является корректным XML: " + now.xml_error);
  // The source part is read only when the result shows a flaw, to tell the
  // flaws the edit made from those the document already had.
  std::optional<PartStats> before_store;
  auto before = [&]() -> const PartStats* {
    if (!before_store) before_store = Scan(old_main, rels_ptr, now.prefixes);
    return before_store->xml_error.empty() ? &*before_store : nullptr;
  };

  if (now.field != FieldFault::kNone) {
    const PartStats* b = before();
    if (b == nullptr || b->field != now.field) {
      switch (now.field) {
        case FieldFault::kEndWithoutBegin:
          return Refuse("Результат правки порвал поле: end без begin.");
        case FieldFault::kSeparateWithoutBegin:
          return Refuse("Результат правки порвал поле: separate без begin.");
        default:
          return Refuse("Результат правки порвал поле: не закрыт w:fldChar begin.");
      }
    }
  }
  if (now.bm_start != now.bm_end &&
      NewImbalance(now.bm_start, now.bm_end, before(), &PartStats::bm_start, &PartStats::bm_end)) {
    return Refuse("Результат правки разорвал диапазон закладки (bookmarkStart/bookmarkEnd).");
  }
  if (now.cm_start != now.cm_end &&
      NewImbalance(now.cm_start, now.cm_end, before(), &PartStats::cm_start, &PartStats::cm_end)) {
    return Refuse(
        "Результат правки разорвал диапазон комментария (commentRangeStart/commentRangeEnd).");
  }
  for (const auto& key : now.id_order) {
    const int n = now.ids[key];
    if (n < 2) continue;
    const PartStats* b = before();
    int was = 0;
    if (b != nullptr) {
      auto it = b->ids.find(key);
      was = it == b->ids.end() ? 0 : it->second;
    }
    if (n > was)
      return Refuse(fmt::format("Повторяющийся w:id={} у <{}> в результате правки.", key.second,
                                key.first));
  }
  for (const auto& [pid, n] : now.para_ids) {
    if (n < 2) continue;
    const PartStats* b = before();
    if (b == nullptr || n > CountOf(b->para_ids, pid))
      return Refuse(fmt::format("Повторяющийся w14:paraId={} в результате правки.", pid));
  }
  if (orig_idx != nullptr && !(kept_blocks && now.max_depth <= document::kMaxXmlDepth)) {
    if (indexer.joinable()) indexer.join();
    if (!now_idx) now_idx.emplace(BuildSourceIndex(out));
    QUOREL_RETURN_IF_ERROR(CompareTableShapes(*now_idx, orig_idx));
  }
  for (const auto& [key, n] : now.unresolved) {
    const PartStats* b = before();
    int was = 0;
    if (b != nullptr) {
      auto it = b->unresolved.find(key);
      was = it == b->unresolved.end() ? 0 : it->second;
    }
    if (n > was) {
      return Refuse(fmt::format("Ссылка r:{}={} не разрешается в связях главной части.", key.first,
                                base::Quote(key.second)));
    }
  }
  return base::Ok();
}

}  // namespace quorel::docedit
