/*
 * Follows a picture element to the bytes of the package part it shows. ImageRefId finds the
 * relationship id, the relationships give its target, and MediaPartBytes looks the target up in
 * the part table; ResolvesToImage runs that chain and says no at the first missing link.
 * ImageResolverFor binds it to one package, and MarkImgFor asks that resolver if there is one.
 */
#include "internal/document/docx/read/images.h"

#include <memory>

#include "internal/base/text.h"
#include "internal/document/docx/read/xml_tree.h"

namespace quorel::document {

std::string ImageRefId(const XNode& n) {
  if (const XNode* blip = n.FirstDescendant("blip")) {
    // A blip without an embed attribute does not end the search; imagedata is still tried.
    if (const std::string_view* embed = blip->FindAttr("embed")) return std::string(*embed);
  }
  if (const XNode* data = n.FirstDescendant("imagedata")) {
    if (const std::string_view* id = data->FindAttr("id")) return std::string(*id);
  }
  return {};
}

std::string MediaExtFromTarget(std::string_view target) {
  size_t slash = target.rfind('/');
  std::string_view last = slash == std::string_view::npos ? target : target.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  return base::ToLowerText(last.substr(dot + 1));
}

const std::string* MediaPartBytes(const PartTable& parts, std::string_view target) {
  std::string name;
  if (target.starts_with('/')) {
    // Both "/word/media/a.png" and "media/a.png" lead to "word/media/a.png".
    name = target.substr(1);
  } else {
    name = "word/" + std::string(target);
  }
  auto it = parts.find(NormalizePartName(name));
  return it == parts.end() ? nullptr : &it->second;
}

bool ResolvesToImage(const XNode& n, const DocxRels& rels, const PartTable& parts) {
  std::string id = ImageRefId(n);
  if (id.empty()) return false;
  auto rel = rels.find(id);
  if (rel == rels.end() || rel->second.target.empty()) return false;
  const std::string* bytes = MediaPartBytes(parts, rel->second.target);
  // A part that is present but empty counts as no image.
  return bytes && !bytes->empty();
}

ImgResolver ImageResolverFor(const PartTable* package, std::string_view main_name) {
  if (!package || main_name.empty()) return nullptr;
  // Shared because std::function copies its callable: the copies of a resolver then use one parsed
  // table. Without a relationships part it stays empty and nothing resolves.
  auto rels = std::make_shared<DocxRels>();
  if (auto it = package->find(PartRelsName(main_name)); it != package->end()) {
    *rels = ParseDocRels(it->second);
  }
  return [package, rels](const XNode& n) { return ResolvesToImage(n, *rels, *package); };
}

bool MarkImgFor(const XNode& n, const ImgResolver& resolver) {
  if (resolver) return resolver(n);
  return !ImageRefId(n).empty();
}

}  // namespace quorel::document
