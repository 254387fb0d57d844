#pragma once
// Names of the parts of a DOCX package: normalising a ZIP member name, the
// relationships part of a part, and which part is the main document.

#include <map>
#include <string>
#include <string_view>

namespace quorel::document {

// Part names to their bytes, keyed by NormalizePartName.
using PartTable = std::map<std::string, std::string, std::less<>>;

// Backslashes become slashes, then one leading slash is removed.
std::string NormalizePartName(std::string_view name);
// "word/document.xml" -> "word/_rels/document.xml.rels"; "a" -> "_rels/a.rels".
std::string PartRelsName(std::string_view part);
// The main document part: the officeDocument target of "_rels/.rels",
// else that of "word/_rels/document.xml.rels" under "word/", else
// "word/document.xml". Not checked for existence. Never fails.
std::string MainDocumentName(const PartTable& parts);

}  // namespace quorel::document
