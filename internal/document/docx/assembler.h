#pragma once
// The state of one package being written: relationship ids, pictures, links,
// header and footer parts and the sections' references to them. Lives for one
// RenderDocx call. Shared by the package writer and the body writer.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/document/model/document.h"

namespace quorel::document {

struct DocxRelEntry {
  std::string id;
  std::string typ;
  std::string target;
  bool external = false;
};

struct DocxMedia {
  std::string rel_id;
  std::string name;  // "word/media/imageN.ext"
  std::string data;
};

struct DocxHdrFtr {
  bool is_footer = false;
  std::string name;  // "word/headerN.xml" / "word/footerN.xml"
  std::string rel_id;
  std::vector<Paragraph> content;
  std::vector<DocxRelEntry> rels;
};

struct SectHdrFtrRefs {
  std::map<std::string, std::string> headers;  // header type to relationship id
  std::map<std::string, std::string> footers;
};

inline constexpr std::string_view kRelImage =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image";
inline constexpr std::string_view kRelHyperlink =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink";
inline constexpr std::string_view kRelHeader =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/header";
inline constexpr std::string_view kRelFooter =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/footer";

class DocxAssembler {
 public:
  explicit DocxAssembler(const RawTable& raw) : raw_(raw), cur_rels_(&rels_) {}
  DocxAssembler(const DocxAssembler&) = delete;
  DocxAssembler& operator=(const DocxAssembler&) = delete;

  // Stores a picture; returns its relationship id (in the current part).
  std::string AddImage(std::string_view data, std::string_view ext);
  // Registers an external link; returns its relationship id.
  std::string AddHyperlink(std::string_view url);
  // One section's properties, without white space.
  void WriteSectPr(std::string& out, const SectProps& sect) const;
  const RawTable& raw() const { return raw_; }

  // Package-writer side.
  void PreRegisterSections(const std::vector<Paragraph>& paras);
  std::string MainDocument(const std::vector<Paragraph>& paras);
  std::vector<std::pair<std::string, std::string>> HdrFtrFiles();
  std::string DocumentRels() const;
  std::string ContentTypes() const;
  const std::vector<DocxMedia>& media() const { return media_; }

 private:
  std::string NextRel() { return "rId" + std::to_string(next_rel_++); }
  std::string AddHdrFtrPart(bool is_footer, const std::vector<Paragraph>& content);

  const RawTable& raw_;
  int64_t next_rel_ = 3;
  std::vector<DocxMedia> media_;
  std::vector<DocxRelEntry> rels_;
  std::map<std::string, std::string> exts_;
  std::vector<DocxRelEntry>* cur_rels_;
  std::vector<DocxHdrFtr> hdr_ftr_;
  std::map<const SectProps*, SectHdrFtrRefs> sec_refs_;
};

// The XML declaration line every part starts with, and the namespaces of the
// document, header and footer roots.
inline constexpr std::string_view kXmlDecl =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
extern const std::string_view kRootNamespaces;

// The body writer: one paragraph (or the table it stands for).
void WriteDocxParagraph(std::string& out, DocxAssembler& as, const Paragraph& p);
// The relationships part of a header or footer.
std::string PartRelsXml(const std::vector<DocxRelEntry>& rels);

}  // namespace quorel::document
