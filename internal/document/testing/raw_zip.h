#pragma once
// Test helpers: ZIP archives written byte by byte, so a test can make them
// lie (declared sizes, duplicate or backslash names, odd methods), and small
// DOCX packages around a hand-written body.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorel::document::testing {

struct RawZipEntry {
  std::string name;
  std::string data;                        // the real content
  std::optional<uint64_t> declared_size;   // the size the headers claim; default the real one
  uint16_t method = 8;                     // 0 stored, 8 deflated, anything else as written
};

// The archive, local headers and central directory agreeing with each other.
std::string BuildRawZip(const std::vector<RawZipEntry>& entries);

// WordprocessingML namespace declarations for a root element.
inline constexpr const char* kWordNs =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:v=\"urn:schemas-microsoft-com:vml\"";

// Relationship Id to target (relationship type "…/x").
using TestRels = std::map<std::string, std::string>;
std::string RelsXml(const TestRels& rels);

// A package whose word/document.xml holds `body_inner` inside <w:body>, with
// the main part's relationships and any further parts.
std::string MiniDocx(const std::string& body_inner, const TestRels& rels = {},
                     const std::map<std::string, std::string>& more_parts = {});

}  // namespace quorel::document::testing
