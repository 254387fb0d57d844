#pragma once
// The live editor HTML of a document opened for editing: every block the
// editor may change carries its id in the source index, everything else in
// a paragraph is an empty labelled placeholder, and a table with vertical
// merges is one read-only block with a preview. Pure; never fails.

#include <memory>
#include <string>
#include <vector>

#include "internal/docedit/source_index.h"
#include "internal/document/model/document.h"

namespace quorel::docedit {

// The whole body as live editor HTML. `paras` is the model read from the
// same package as the index, already aligned with it (AlignModelToIndex);
// a block without an addressable id left is written not at all.
std::string RenderSpliceHTML(const std::vector<document::Paragraph>& paras, const SourceIndex& index);

// The same HTML written one body block at a time, in the model's order, for
// a model that is never held whole. `out` must outlive the writer.
class SpliceHTML;
class SpliceHtmlWriter {
 public:
  SpliceHtmlWriter(const SourceIndex& index, std::string& out);
  ~SpliceHtmlWriter();
  SpliceHtmlWriter(const SpliceHtmlWriter&) = delete;
  SpliceHtmlWriter& operator=(const SpliceHtmlWriter&) = delete;
  void Block(const document::Paragraph& p);

 private:
  std::unique_ptr<SpliceHTML> impl_;
};

// The number of raw and image placeholders in live editor HTML (those inside
// an escaped preview are not counted).
int64_t CountDocxPlaceholders(std::string_view html);

inline constexpr std::string_view kRawLabel = "нередактируемый элемент";
inline constexpr std::string_view kImageLabel = "изображение";
inline constexpr std::string_view kMergedTableLabel = "таблица (объединённые ячейки)";

}  // namespace quorel::docedit
