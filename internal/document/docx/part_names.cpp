#include "internal/document/docx/part_names.h"

#include <new>
#include <optional>

#include "internal/document/docx/read/xml_tree.h"
#include "internal/document/html/html_expat.h"

namespace quorel::document {
namespace {

std::string_view LocalName(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The target of the first Relationship (in document order) whose type ends
// with "/officeDocument". Read as a stream, so that a part of any size takes
// no more memory than its open elements: elements after a malformed spot, an
// entity declaration or nesting past kMaxXmlDepth are not seen.
std::optional<std::string> OfficeDocumentTarget(std::string_view rels) {
  struct Scan {
    XML_Parser parser = nullptr;
    int depth = 0;
    std::optional<std::string> found;
  };
  ExpatParser parser(XML_ParserCreate("UTF-8"));
  if (!parser) throw std::bad_alloc();
  Scan scan{.parser = parser.get()};
  XML_SetUserData(parser.get(), &scan);
  XML_SetElementHandler(
      parser.get(),
      +[](void* data, const XML_Char* name, const XML_Char** attrs) {
        auto* scan = static_cast<Scan*>(data);
        if (++scan->depth > kMaxXmlDepth) {
          XML_StopParser(scan->parser, XML_FALSE);
          return;
        }
        if (LocalName(name) != "Relationship") return;
        std::string_view type;
        std::string_view target;
        for (; attrs[0] != nullptr; attrs += 2) {
          std::string_view attr = LocalName(attrs[0]);
          if (attr == "Type") type = attrs[1];
          else if (attr == "Target") target = attrs[1];
        }
        if (type.empty() || target.empty() || !type.ends_with("/officeDocument")) return;
        scan->found = std::string(target);
        XML_StopParser(scan->parser, XML_FALSE);
      },
      +[](void* data, const XML_Char*) { --static_cast<Scan*>(data)->depth; });
  // No entity of the part's own is ever expanded: its declaration ends the read.
  XML_SetEntityDeclHandler(
      parser.get(), +[](void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                        const XML_Char*, const XML_Char*, const XML_Char*) {
        XML_StopParser(static_cast<Scan*>(data)->parser, XML_FALSE);
      });
  (void)FeedExpat(parser.get(), rels, true, size_t{1} << 20);
  return scan.found;
}

}  // namespace

std::string NormalizePartName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  if (!out.empty() && out.front() == '/') out.erase(0, 1);
  return out;
}

std::string PartRelsName(std::string_view part) {
  size_t slash = part.rfind('/');
  if (slash == std::string_view::npos) return "_rels/" + std::string(part) + ".rels";
  return std::string(part.substr(0, slash)) + "/_rels/" + std::string(part.substr(slash + 1)) + ".rels";
}

std::string MainDocumentName(const PartTable& parts) {
  if (auto it = parts.find("_rels/.rels"); it != parts.end() && !it->second.empty()) {
    if (auto target = OfficeDocumentTarget(it->second)) return NormalizePartName(*target);
  }
  if (auto it = parts.find("word/_rels/document.xml.rels"); it != parts.end() && !it->second.empty()) {
    if (auto target = OfficeDocumentTarget(it->second)) {
      std::string_view t = *target;
      if (t.starts_with('/')) t.remove_prefix(1);
      if (t.starts_with("word/")) return std::string(t);
      return "word/" + std::string(t);
    }
  }
  return "word/document.xml";
}

}  // namespace quorel::document
