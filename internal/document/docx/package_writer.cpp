/*
 * Builds the parts of a DOCX package as XML strings and zips them. RenderDocx drives a
 * DocxAssembler: MainDocument registers headers and footers and writes the body, then HdrFtrFiles
 * writes the header and footer parts. Along the way the assembler collects relationships, pictures
 * and picture extensions. ContentTypes and DocumentRels list what was collected, so they have to
 * run after both. cur_rels_ decides which part's relationship list receives a new picture or link.
 */
#include <algorithm>
#include <set>
#include <span>

#include <fmt/format.h>

#include "internal/document/docx/assembler.h"
#include "internal/document/docx/docx_writer.h"
#include "internal/document/docx/image_info.h"
#include "internal/document/docx/xml_text.h"
#include "internal/document/docx/zip_writer.h"

namespace quorel::document {

// Shared by the roots of the document, the headers and the footers, so paragraph markup can use
// the same prefixes in all three. It begins with a space because it is appended directly after the
// element name.
const std::string_view kRootNamespaces =
    " xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\""
    " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\""
    " xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\""
    " xmlns:w14=\"http://schemas.microsoft.com/office/word/2010/wordml\""
    " xmlns:w15=\"http://schemas.microsoft.com/office/word/2012/wordml\""
    " xmlns:wp14=\"http://schemas.microsoft.com/office/word/2010/wordprocessingDrawing\""
    " xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\""
    " xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\""
    " xmlns:wpg=\"http://schemas.microsoft.com/office/word/2010/wordprocessingGroup\""
    " xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\""
    " xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\""
    " xmlns:v=\"urn:schemas-microsoft-com:vml\""
    " xmlns:o=\"urn:schemas-microsoft-com:office:office\""
    " xmlns:w10=\"urn:schemas-microsoft-com:office:word\""
    " xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\"";

namespace {

constexpr std::string_view kRelsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kRelOfficeDocument =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
constexpr std::string_view kRelStyles =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles";
constexpr std::string_view kRelNumbering =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/numbering";

// Font sizes count half-points, so 24 is 12 pt. An "auto" line value counts 240ths of a line, so
// 276 is 1.15 lines.
std::string StylesXml() {
  return std::string(kXmlDecl) +
         "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
         "<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"PT Astra Serif\" "
         "w:hAnsi=\"PT Astra Serif\" w:cs=\"PT Astra Serif\"/><w:sz w:val=\"24\"/>"
         "<w:szCs w:val=\"24\"/></w:rPr></w:rPrDefault><w:pPrDefault><w:pPr>"
         "<w:spacing w:line=\"276\" w:lineRule=\"auto\"/></w:pPr></w:pPrDefault>"
         "</w:docDefaults></w:styles>";
}

// One list level. The indent is in twentieths of a point, and the number hangs 354 to the left of
// it: at 709 the number starts at 355.
struct Level {
  const char* fmt;
  const char* text;
  int left;
};

std::string NumberingXml() {
  static constexpr Level kBullets[] = {{"bullet", "•", 709}, {"bullet", "◦", 1063}};
  static constexpr Level kDecimal[] = {{"decimal", "%1.", 709},
                                       {"decimal", "%1.%2.", 1063},
                                       {"decimal", "%1.%2.%3.", 1417},
                                       {"decimal", "%1.%2.%3.%4.", 1772}};
  std::string out(kXmlDecl);
  out += "<w:numbering xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">\n";
  auto abstract = [&](int id, std::span<const Level> levels) {
    out += fmt::format("  <w:abstractNum w:abstractNumId=\"{}\">\n", id);
    out += "    <w:multiLevelType w:val=\"hybridMultilevel\"/>\n";
    for (size_t l = 0; l < levels.size(); ++l) {
      out += fmt::format(
          "    <w:lvl w:ilvl=\"{}\"><w:start w:val=\"1\"/><w:numFmt w:val=\"{}\"/>"
          "<w:lvlText w:val=\"{}\"/><w:lvlJc w:val=\"left\"/><w:pPr><w:ind w:left=\"{}\" "
          "w:hanging=\"354\"/></w:pPr></w:lvl>\n",
          l, levels[l].fmt, levels[l].text, levels[l].left);
    }
    out += "  </w:abstractNum>\n";
  };
  // The schema wants all abstractNum elements before the first num, so the definitions are written
  // in full first. Definitions 1 and 2 have the same levels but are separate lists, so their
  // counters do not run together.
  abstract(0, kBullets);
  abstract(1, kDecimal);
  abstract(2, kDecimal);
  // Numbering ids start at 1 because 0 means "no list" in a paragraph. Id 1 therefore points to
  // definition 0, the bullets, and ids 2 and 3 to the decimal lists.
  for (int num = 1; num <= 3; ++num) {
    out += fmt::format("  <w:num w:numId=\"{}\"><w:abstractNumId w:val=\"{}\"/></w:num>\n", num,
                       num - 1);
  }
  out += "</w:numbering>";
  return out;
}

// The id and target are escaped here, so callers store them raw: a link with "&" in its query must
// not be escaped beforehand. The type is written as it stands and has to be XML-safe already.
void AppendRel(std::string& out, const DocxRelEntry& rel) {
  out += "  <Relationship Id=\"";
  AppendXmlEscaped(out, rel.id);
  out += "\" Type=\"";
  out += rel.typ;
  out += "\" Target=\"";
  AppendXmlEscaped(out, rel.target);
  out += "\"";
  if (rel.external) out += " TargetMode=\"External\"";
  out += "/>\n";
}

// This target is relative to the package root and so keeps "word/", unlike the targets written for
// parts inside that folder.
std::string PackageRels() {
  return std::string(kXmlDecl) + fmt::format("<Relationships xmlns=\"{}\">\n", kRelsNs) +
         fmt::format("  <Relationship Id=\"rId1\" Type=\"{}\" Target=\"word/document.xml\"/>\n",
                     kRelOfficeDocument) +
         "</Relationships>";
}

}  // namespace

std::string PartRelsXml(const std::vector<DocxRelEntry>& rels) {
  std::string out(kXmlDecl);
  out += fmt::format("<Relationships xmlns=\"{}\">\n", kRelsNs);
  for (const DocxRelEntry& rel : rels) AppendRel(out, rel);
  out += "</Relationships>";
  return out;
}

// Stores the picture and returns the relationship id for the markup to refer to. The extension
// falls back from the caller's to the sniffed one to "png". Equal pictures are not merged: adding
// the same bytes twice gives two media parts.
std::string DocxAssembler::AddImage(std::string_view data, std::string_view ext) {
  std::string e = NormalizeExt(ext);
  if (e.empty()) e = SniffImageExt(data);
  if (e.empty()) e = "png";
  std::string id = NextRel();
  // The number comes from the package-wide media list, not from the current part's relationships,
  // so a header picture cannot take the name of a body picture. The first PNG is
  // "word/media/image1.png".
  std::string name = fmt::format("word/media/image{}.{}", media_.size() + 1, e);
  // Dropping the five characters of "word/" makes the target relative to the folder that holds the
  // document, headers and footers. This has to come before the next line, which moves name away.
  cur_rels_->push_back({id, std::string(kRelImage), name.substr(5), false});
  media_.push_back({id, std::move(name), std::string(data)});
  // ContentTypes writes one Default per key, so a second picture with the same extension must not
  // add another.
  exts_.emplace(e, std::string(ImageContentType(e)));
  return id;
}

// The URL is kept raw and marked external, so that it is written with TargetMode and not taken for
// a part of the package.
std::string DocxAssembler::AddHyperlink(std::string_view url) {
  std::string id = NextRel();
  cur_rels_->push_back({id, std::string(kRelHyperlink), std::string(url), true});
  return id;
}

void DocxAssembler::WriteSectPr(std::string& out, const SectProps& s) const {
  out += "<w:sectPr>";
  // Looked up by address: s must be the very object PreRegisterSections saw. An equal copy would
  // find no entry and lose its headers and footers.
  auto refs = sec_refs_.find(&s);
  if (refs != sec_refs_.end()) {
    // Walking the fixed type list, not the map, sets the order of the references. The schema wants
    // them ahead of pgSz, pgMar and titlePg, which follow in that order.
    for (const char* type : kHdrFtrTypes) {
      auto it = refs->second.headers.find(type);
      if (it != refs->second.headers.end()) {
        out += fmt::format("<w:headerReference w:type=\"{}\" r:id=\"{}\"/>", type, it->second);
      }
    }
    for (const char* type : kHdrFtrTypes) {
      auto it = refs->second.footers.find(type);
      if (it != refs->second.footers.end()) {
        out += fmt::format("<w:footerReference w:type=\"{}\" r:id=\"{}\"/>", type, it->second);
      }
    }
  }
  bool landscape = s.orient == "landscape";
  int64_t w = s.pg_sz_w;
  int64_t h = s.pg_sz_h;
  // If either side is missing, both are replaced by A4 in twentieths of a point, so a known width
  // is never paired with a default height.
  if (w <= 0 || h <= 0) {
    w = 11906;
    h = 16838;
  }
  // The model holds the sheet upright, as ParseSectPr stores it: landscape A4 is 11906 by 16838
  // with orient "landscape" and goes out as 16838 by 11906. Swapping after the default above turns
  // a default sheet too.
  if (landscape) std::swap(w, h);
  out += fmt::format("<w:pgSz w:w=\"{}\" w:h=\"{}\"/>", w, h);
  const std::pair<const char*, int64_t> margins[] = {
      {"top", s.pg_mar_top},       {"right", s.pg_mar_right},   {"bottom", s.pg_mar_bottom},
      {"left", s.pg_mar_left},     {"header", s.pg_mar_header}, {"footer", s.pg_mar_footer},
      {"gutter", s.pg_mar_gutter}};
  // A negative margin counts as not given and is left out, while 0 is a real value and is written.
  // With all seven negative there is no pgMar element.
  if (std::ranges::any_of(margins, [](const auto& m) { return m.second >= 0; })) {
    out += "<w:pgMar";
    for (const auto& [name, value] : margins) {
      if (value >= 0) out += fmt::format(" w:{}=\"{}\"", name, value);
    }
    out += "/>";
  }
  if (s.title_pg) out += "<w:titlePg/>";
  out += "</w:sectPr>";
}

// Returns the relationship id of a part with this content, reusing an equal part of the same kind.
// Headers and footers are numbered apart: with two headers and one footer stored, the next are
// header3.xml and footer2.xml.
std::string DocxAssembler::AddHdrFtrPart(bool is_footer, const std::vector<Paragraph>& content) {
  int count = 0;
  for (const DocxHdrFtr& part : hdr_ftr_) {
    if (part.is_footer != is_footer) continue;
    if (SameContent(part.content, content)) return part.rel_id;
    ++count;
  }
  DocxHdrFtr part;
  part.is_footer = is_footer;
  part.name = fmt::format("word/{}{}.xml", is_footer ? "footer" : "header", count + 1);
  part.rel_id = NextRel();
  part.content = content;
  // Goes to rels_ and not cur_rels_, because the main document is what refers to headers and
  // footers. The name and id are read here, before part is moved into the list.
  rels_.push_back({part.rel_id, std::string(is_footer ? kRelFooter : kRelHeader), part.name.substr(5),
                   false});
  hdr_ftr_.push_back(std::move(part));
  return hdr_ftr_.back().rel_id;
}

// Runs before any paragraph is written, because WriteSectPr is const and can only look references
// up. Section properties shared by several paragraphs are registered once, by address.
void DocxAssembler::PreRegisterSections(const std::vector<Paragraph>& paras) {
  for (const Paragraph& p : paras) {
    if (!p.sect_pr || sec_refs_.contains(p.sect_pr.get())) continue;
    SectHdrFtrRefs refs;
    for (const char* type : kHdrFtrTypes) {
      if (auto it = p.sect_pr->headers.find(type); it != p.sect_pr->headers.end()) {
        refs.headers[type] = AddHdrFtrPart(false, it->second);
      }
      if (auto it = p.sect_pr->footers.find(type); it != p.sect_pr->footers.end()) {
        refs.footers[type] = AddHdrFtrPart(true, it->second);
      }
    }
    sec_refs_.emplace(p.sect_pr.get(), std::move(refs));
  }
}

std::string DocxAssembler::MainDocument(const std::vector<Paragraph>& paras) {
  PreRegisterSections(paras);
  std::string out(kXmlDecl);
  out += "<w:document";
  out += kRootNamespaces;
  out += ">\n  <w:body>\n";
  bool any_sect = false;
  for (size_t i = 0; i < paras.size(); ++i) {
    const Paragraph& p = paras[i];
    if (p.sect_pr) any_sect = true;
    // A section break becomes an empty paragraph holding the properties, except in last place,
    // where they go directly under the body. For text, break, text, break, the first break is a
    // paragraph and the second closes the body.
    if (!IsSectionBreak(p)) {
      WriteDocxParagraph(out, *this, p);
      continue;
    }
    if (i + 1 == paras.size()) continue;  // closes the body below
    out += "    <w:p><w:pPr>";
    WriteSectPr(out, *p.sect_pr);
    out += "</w:pPr></w:p>\n";
  }
  if (!paras.empty() && IsSectionBreak(paras.back())) {
    out += "    ";
    WriteSectPr(out, *paras.back().sect_pr);
    out += "\n";
  } else if (!any_sect) {
    // Used when no paragraph carries section properties: A4 with margins of 2 cm at top and
    // bottom, 1 cm on the right and 3 cm on the left, at about 567 units to the centimetre.
    out +=
        "    <w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>\n"
        "      <w:pgMar w:top=\"1134\" w:right=\"567\" w:bottom=\"1134\" w:left=\"1701\" "
        "w:header=\"720\" w:footer=\"720\" w:gutter=\"0\"/>\n"
        "    </w:sectPr>\n";
  }
  out += "  </w:body>\n</w:document>";
  return out;
}

// Call this once, after MainDocument: pictures and links met while writing are added to the part's
// list, and a second run would add them again.
std::vector<std::pair<std::string, std::string>> DocxAssembler::HdrFtrFiles() {
  std::vector<std::pair<std::string, std::string>> files;
  for (DocxHdrFtr& part : hdr_ftr_) {
    std::vector<DocxRelEntry>* saved = cur_rels_;
    // Pictures and links registered from here on belong to this header or footer, whose ids are
    // resolved in its own .rels part. The pointer leads into hdr_ftr_, so nothing may be added to
    // that vector during the loop.
    cur_rels_ = &part.rels;
    const char* root = part.is_footer ? "w:ftr" : "w:hdr";
    std::string out(kXmlDecl);
    out += "<";
    out += root;
    out += kRootNamespaces;
    out += ">\n";
    for (const Paragraph& p : part.content) {
      if (p.first_line_set) {
        WriteDocxParagraph(out, *this, p);
        continue;
      }
      // A paragraph that leaves its first-line indent open gets an explicit 0 here. The change is
      // made on a copy, so the stored content stays as it was registered.
      Paragraph copy = p;
      copy.first_line_set = true;
      copy.first_line = 0;
      WriteDocxParagraph(out, *this, copy);
    }
    // A header or footer root must hold at least one block, so empty content still gets a
    // paragraph.
    if (part.content.empty()) out += "    <w:p/>\n";
    out += fmt::format("</{}>", root);
    cur_rels_ = saved;
    files.emplace_back(part.name, std::move(out));
    // Without relationships no .rels part is needed. Otherwise "word/header1.xml" gets
    // "word/_rels/header1.xml.rels".
    if (!part.rels.empty()) {
      files.emplace_back("word/_rels/" + part.name.substr(5) + ".rels", PartRelsXml(part.rels));
    }
  }
  return files;
}

std::string DocxAssembler::DocumentRels() const {
  std::string out(kXmlDecl);
  out += fmt::format("<Relationships xmlns=\"{}\">\n", kRelsNs);
  // rId1 and rId2 are fixed for styles and numbering, so NextRel must not hand them out: ids have
  // to be unique within this list.
  out += fmt::format("  <Relationship Id=\"rId1\" Type=\"{}\" Target=\"styles.xml\"/>\n", kRelStyles);
  out += fmt::format("  <Relationship Id=\"rId2\" Type=\"{}\" Target=\"numbering.xml\"/>\n",
                     kRelNumbering);
  for (const DocxRelEntry& rel : rels_) AppendRel(out, rel);
  out += "</Relationships>";
  return out;
}

std::string DocxAssembler::ContentTypes() const {
  std::string out(kXmlDecl);
  out += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n";
  out += "  <Default Extension=\"rels\" "
         "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n";
  out += "  <Default Extension=\"xml\" ContentType=\"application/xml\"/>\n";
  for (const auto& [ext, type] : exts_) {  // std::map: sorted by extension
    out += fmt::format("  <Default Extension=\"{}\" ContentType=\"{}\"/>\n", ext, type);
  }
  // Part names here start with a slash, while the ZIP entries for the same parts do not. An
  // Override is needed because the Default for "xml" says nothing about the kind of part.
  auto override_part = [&](std::string_view name, std::string_view type) {
    out += fmt::format("  <Override PartName=\"/{}\" ContentType=\"{}\"/>\n", name, type);
  };
  constexpr std::string_view kWml = "application/vnd.openxmlformats-officedocument.wordprocessingml.";
  override_part("word/document.xml", fmt::format("{}document.main+xml", kWml));
  override_part("word/styles.xml", fmt::format("{}styles+xml", kWml));
  override_part("word/numbering.xml", fmt::format("{}numbering+xml", kWml));
  for (const DocxHdrFtr& part : hdr_ftr_) {
    override_part(part.name, fmt::format("{}{}+xml", kWml, part.is_footer ? "footer" : "header"));
  }
  out += "</Types>";
  return out;
}

base::Result<std::string> RenderDocx(const std::vector<Paragraph>& paras, const RawTable& raw) {
  DocxAssembler as(raw);
  std::string document = as.MainDocument(paras);
  // Has to precede ContentTypes: a picture found in a header can bring an extension that the body
  // did not use.
  std::vector<std::pair<std::string, std::string>> hdr_ftr = as.HdrFtrFiles();
  std::vector<std::pair<std::string, std::string>> entries;
  entries.emplace_back("[Content_Types].xml", as.ContentTypes());
  entries.emplace_back("_rels/.rels", PackageRels());
  entries.emplace_back("word/_rels/document.xml.rels", as.DocumentRels());
  entries.emplace_back("word/document.xml", std::move(document));
  entries.emplace_back("word/numbering.xml", NumberingXml());
  entries.emplace_back("word/styles.xml", StylesXml());
  for (auto& file : hdr_ftr) entries.push_back(std::move(file));
  for (const DocxMedia& m : as.media()) entries.emplace_back(m.name, m.data);
  auto zip = WriteZip(entries);
  // A failed write passes its error on, and an empty archive is an error too, so success means
  // there are bytes to store.
  if (!zip) return std::unexpected(zip.error());
  if (zip->empty()) return base::Fail("empty docx output");
  return std::move(*zip);
}

}  // namespace quorel::document
