#include "internal/document/docx/part_names.h"

#include <optional>

#include <pugixml.hpp>

namespace quorel::document {
namespace {

std::string_view LocalName(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The target of the first Relationship (in document order) whose type ends
// with "/officeDocument". Elements after a malformed spot are not seen.
std::optional<std::string> OfficeDocumentTarget(std::string_view rels) {
  pugi::xml_document doc;
  // A malformed part still leaves what was read before the fault in the tree.
  (void)doc.load_buffer(rels.data(), rels.size(), pugi::parse_default, pugi::encoding_utf8);
  std::optional<std::string> found;
  struct Walker : pugi::xml_tree_walker {
    std::optional<std::string>* found;
    bool for_each(pugi::xml_node& node) override {
      if (node.type() != pugi::node_element || LocalName(node.name()) != "Relationship") return true;
      std::string type;
      std::string target;
      for (pugi::xml_attribute a : node.attributes()) {
        std::string_view name = LocalName(a.name());
        if (name == "Type") type = a.value();
        else if (name == "Target") target = a.value();
      }
      if (type.empty() || target.empty() || !std::string_view(type).ends_with("/officeDocument")) {
        return true;
      }
      *found = target;
      return false;
    }
  } walker;
  walker.found = &found;
  doc.traverse(walker);
  return found;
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
