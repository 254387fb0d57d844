#include "internal/document/export.h"

#include "internal/base/text.h"
#include "internal/document/chattext/chat_text.h"
#include "internal/document/docx/docx_writer.h"
#include "internal/document/pdf/pdf_writer.h"

namespace quorel::document {

base::Result<std::string> Generate(std::string_view format, std::string_view text,
                                   std::string_view /*title*/) {
  if (format != "pdf" && format != "docx") {
    return base::Fail(base::kInvalidArgument, "unsupported export format {}", base::Quote(format));
  }
  std::vector<Paragraph> paras = ParseParagraphs(text);
  if (format == "pdf") return RenderPdf(paras);
  return RenderDocx(paras);
}

}  // namespace quorel::document
