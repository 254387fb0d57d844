#pragma once
// Pictures in WordprocessingML: the relationship an image element refers to,
// and whether it resolves to a part of the package.

#include <functional>
#include <string>
#include <string_view>

#include "internal/document/docx/part_names.h"
#include "internal/document/docx/read/relationships.h"

namespace quorel::document {

class XNode;

// The r:embed of the first a:blip below `n`, else the r:id of the first
// v:imagedata, else "".
std::string ImageRefId(const XNode& n);
// The lower-cased text after the last "." of the target's last element.
std::string MediaExtFromTarget(std::string_view target);
// The bytes of the part a relationship target names: "word/" + target, or
// from the package root for a target beginning with "/"; nullptr if absent.
const std::string* MediaPartBytes(const PartTable& parts, std::string_view target);
bool ResolvesToImage(const XNode& n, const DocxRels& rels, const PartTable& parts);

// Answers whether an element refers to an image that resolves.
using ImgResolver = std::function<bool(const XNode&)>;
// None for no package or an empty name; else a resolver over the main
// part's relationships (looked up exactly under PartRelsName(main_name)) and
// the package's live part table, which must outlive it.
ImgResolver ImageResolverFor(const PartTable* package, std::string_view main_name);
// The resolver's answer; without one, whether ImageRefId is not empty.
bool MarkImgFor(const XNode& n, const ImgResolver& resolver);

}  // namespace quorel::document
