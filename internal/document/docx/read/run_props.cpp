/*
 * Folds the children of one rPr element into a RunFmt in a single pass, reading values through
 * BoolProp and IntAttr and filtering colours and fonts through SafeColorHex and SafeFontFamily.
 * For italic, strike, size, colour, font and vertical alignment, a value that fails its check
 * leaves the earlier one standing, so the last good element wins.
 */
#include "internal/document/docx/read/run_props.h"

#include "internal/base/text.h"
#include "internal/document/docx/read/xml_attrs.h"
#include "internal/document/docx/read/xml_tree.h"
#include "internal/document/html/value_checks.h"

namespace quorel::document {

RunPropsData ParseRunProps(const XNode* rpr) {
  RunPropsData out;
  if (!rpr) return out;
  for (const XNode& c : rpr->Children()) {
    std::string_view n = c.name;
    if (n == "b") {
      // Unlike italic and strike, an unrecognised value is stored too: it puts both bold and
      // bold_set back to false, even after an earlier good b.
      BoolPropValue b = BoolProp(c);
      out.fmt.bold = b.value;
      out.bold_set = b.recognised;
    } else if (n == "i") {
      if (BoolPropValue b = BoolProp(c); b.recognised) out.fmt.italic = b.value;
    } else if (n == "u") {
      const std::string_view* v = c.FindAttr("val");
      std::string lower = v ? base::ToLowerAscii(*v) : std::string();
      out.fmt.underline = v && (lower == "single" || lower == "double" || lower == "words" ||
                                lower == "true" || lower == "1" || lower == "on");
    } else if (n == "strike") {
      if (BoolPropValue b = BoolProp(c); b.recognised) out.fmt.strike = b.value;
    } else if (n == "sz") {
      if (auto v = IntAttr(c, "val"); v && *v > 0) out.fmt.size_half = *v;
    } else if (n == "color") {
      if (std::string color = SafeColorHex(c.Attr("val")); !color.empty()) {
        out.fmt.color = std::move(color);
      }
    } else if (n == "rFonts") {
      if (std::string font = SafeFontFamily(c.Attr("ascii")); !font.empty()) {
        out.fmt.font = std::move(font);
      }
    } else if (n == "vertAlign") {
      std::string v = base::ToLowerAscii(base::TrimSpace(c.Attr("val")));
      if (v == "subscript" || v == "superscript") out.fmt.vert_align = std::move(v);
    }
  }
  return out;
}

}  // namespace quorel::document
