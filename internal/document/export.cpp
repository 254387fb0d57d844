/*
 * Routes each kind of source to a writer: chat text and page layouts become paragraphs that go to
 * PDF or DOCX, editor HTML becomes paragraphs for DOCX only. Input is checked before any parsing,
 * and errors of the writers are passed on unchanged.
 */
#include "internal/document/export.h"

#include "internal/base/text.h"
#include "internal/document/chattext/chat_text.h"
#include "internal/document/docx/docx_writer.h"
#include "internal/document/html/parse_html.h"
#include "internal/document/ir/doc_ir.h"
#include "internal/document/pdf/pdf_writer.h"

namespace quorel::document {

namespace {

// Takes whatever is not "pdf" as DOCX, so callers must run CheckFormat first. A new format needs a
// branch here as well as a place in that check.
base::Result<std::string> Write(std::string_view format, const std::vector<Paragraph>& paras) {
  if (format == "pdf") return RenderPdf(paras);
  return RenderDocx(paras);
}

base::Result<> CheckFormat(std::string_view format) {
  if (format == "pdf" || format == "docx") return base::Ok();
  return base::Fail(base::kInvalidArgument, "unsupported export format {}", base::Quote(format));
}

}  // namespace

base::Result<std::string> Generate(std::string_view format, std::string_view text,
                                   std::string_view /*title*/) {
  QUOREL_RETURN_IF_ERROR(CheckFormat(format));
  return Write(format, ParseParagraphs(text));
}

base::Result<std::string> GenerateHTML(std::string_view format, std::string_view html,
                                       std::string_view /*title*/) {
  if (format != "docx") {
    return base::Fail(base::kInvalidArgument, "html export supported only for docx, got {}",
                      base::Quote(format));
  }
  return RenderDocx(ParseHTML(html));
}

base::Result<std::string> GenerateIR(std::string_view format, const DocIR* ir,
                                     std::string_view /*title*/) {
  // Tested before the format, so an empty layout with an unknown format reports the empty layout.
  // It also guards the dereference of ir below.
  if (ir == nullptr || ir->pages.empty()) return base::Fail(base::kInvalidArgument, "empty document IR");
  QUOREL_RETURN_IF_ERROR(CheckFormat(format));
  return Write(format, ParseIR(*ir));
}

}  // namespace quorel::document
