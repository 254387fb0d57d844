#pragma once
// The state of one DOCX read and the steps that turn WordprocessingML
// elements into the document model: paragraphs and runs, body blocks,
// tables, sections, headers and footers. One parser per read; copies made
// for a header or footer share the read's part table, tables and stores.

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/document/docx/part_names.h"
#include "internal/document/docx/read/doc_numbering.h"
#include "internal/document/docx/read/doc_styles.h"
#include "internal/document/docx/read/paragraph_builder.h"
#include "internal/document/docx/read/raw_store.h"
#include "internal/document/docx/read/read_budget.h"
#include "internal/document/docx/read/relationships.h"
#include "internal/document/model/document.h"

namespace quorel::document {

class XNode;

inline constexpr int64_t kMaxListLevel = 9;

// What one read shares between the body and its headers and footers: a
// header or footer part shown by many sections is parsed once, a part never
// reads itself, and a picture shown many times is held once.
struct DocxReadState {
  std::map<std::string, std::optional<SharedParagraphs>, std::less<>> hdr_ftr_done;
  std::set<std::string, std::less<>> hdr_ftr_reading;                 // parts being read
  std::vector<std::shared_ptr<const DocxRels>> rels_kept;             // overlays in use
  std::map<std::string, std::shared_ptr<SegImage>, std::less<>> images;  // by part and ext
  // Set by the one who owns the part table and fills the pictures in after
  // the read: pictures are then made without bytes and listed here with the
  // part whose bytes they show, so that no picture is copied during the read.
  bool pictures_to_fill = false;
  std::vector<std::pair<const std::string*, std::shared_ptr<SegImage>>> pictures;
  // Room for one paragraph's segments, handed from paragraph to paragraph.
  std::vector<Segment> segment_room;
  // What the read may build; charged as it goes, and once passed the read
  // stops and is refused. `block_charged` is what the body block being read
  // has charged so far.
  ReadBudget* budget = nullptr;
  size_t block_charged = 0;
  bool OverBudget() const;
};

class DocxParser {
 public:
  const PartTable* parts = nullptr;
  std::string main_name;
  std::shared_ptr<const DocxRels> rels;
  const DocStyles* styles = nullptr;
  const NumberingInfo* numbering = nullptr;
  RawStore* raw = nullptr;
  DocxReadState* state = nullptr;

  // The bytes of the part a relationship target names, relative to "word/"
  // (or from the root for "/..."); nullptr when absent.
  const std::string* MediaBytes(std::string_view target) const;

  // ---- paragraphs and runs ----
  Paragraph ParseParagraphNode(const XNode& p) const;
  void ScanRuns(const XNode& container, const std::string& href, bool style_bold,
                ParagraphBuilder& b) const;
  void ProcessRun(const XNode& r, const std::string& href, bool style_bold,
                  ParagraphBuilder& b) const;
  void AddImageFromNode(const XNode* r, const XNode& n, ParagraphBuilder& b) const;
  // Fills `p` from w:pPr; returns the w:pStyle value; `olvl` is the direct
  // outline level, -1 when none.
  std::string ParsePPr(const XNode& ppr, Paragraph& p, int64_t& olvl) const;
  void ParseNumPr(const XNode& numpr, Paragraph& p) const;

  // ---- body blocks, tables, sections ----
  base::Result<std::vector<Paragraph>> ParseDocument(std::string_view doc_xml) const;
  // The same blocks, each handed to `take` as soon as it is read (with
  // ModelBytes of it charged to the budget); only one block's elements are
  // held at a time.
  base::Result<> ReadDocument(std::string_view doc_xml,
                              const std::function<void(Paragraph&&)>& take) const;
  std::shared_ptr<DocTable> ParseDocxTable(const XNode& tbl) const;
  DocCell ParseDocxCell(const XNode& tc) const;
  std::shared_ptr<SectProps> ParseSectPr(const XNode* sect_pr) const;
  // The paragraphs of the header or footer part the relationship names;
  // nullopt when it does not resolve or is not well-formed.
  std::optional<SharedParagraphs> ReadHdrFtrPart(std::string_view rid) const;

 private:
  Paragraph TableParagraph(const XNode& tbl) const;
};

// The block-level w:p, w:tbl (and for SectionBlocks w:sectPr) elements below
// `element` in document order, through wrappers and mc:AlternateContent.
std::vector<const XNode*> SectionBlocks(const XNode& element);
std::vector<const XNode*> BodyBlocks(const XNode& element);

bool TblHasVisibleBorders(const XNode& tbl_borders);
// "first", "even", else "default".
std::string HdrTypeOf(const XNode& reference);

}  // namespace quorel::document
