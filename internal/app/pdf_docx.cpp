/*
 * Edits the text of a page-layout representation in place and builds the file name for the DOCX.
 * Proofreading runs in steps: ProofreadPlaces collects the texts with their indices,
 * ProofreadPrompt numbers them with markers, ProofreadTexts cuts the reply at its markers, and
 * ApplyProofread writes the pieces back. The steps are tied together by position alone, so the
 * same list of places must serve them all, and pages, blocks and lines must not be added or
 * removed in between.
 */
#include "internal/app/pdf_docx.h"

#include <time.h>

#include <cctype>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace quorel::app {
namespace {

constexpr std::string_view kProofreadInstructions =
    "Ты — корректор текста, распознанного со скана документа (OCR может срезать слова, склеивать "
    "пункты, путать похожие буквы). Исправь ошибки:\n"
    "- восстанови обрезанные и искажённые слова по смыслу;\n"
    "- раздели склеенные пункты списка (несколько нумерованных или маркированных пунктов в одной "
    "строке) на отдельные строки;\n"
    "- исправляй только явные ошибки распознавания в нумерации пунктов внутри списка; номера глав "
    "и разделов не трогай (не перенумеровывай, не сдвигай, не добавляй);\n"
    "- не меняй имена собственные, названия организаций, даты, номера приказов и официальный "
    "стиль;\n"
    "- не объединяй отдельные строки: каждая размеченная строка самостоятельна и получает ровно "
    "одну строку в ответе, кроме склеенных пунктов, которые можно разделить.\n"
    "\n"
    "Структура: текст разбит на строки, каждая начинается с маркера [[N]]. Сохрани все маркеры и "
    "их порядок, не добавляй и не удаляй маркеры. Каждому маркеру соответствует ровно одна строка "
    "текста (однострочный блок может получить несколько строк, если в нём склеены пункты).\n"
    "\n"
    "Верни ТОЛЬКО исправленный текст с теми же маркерами [[N]], без пояснений.\n"
    "\n"
    "---\n";

// Blocks left out here get no marker in the request, so proofreading cannot alter them.
bool Skipped(const document::IRBlock& b) {
  return b.label == "Table" || b.label == "TableRow" || b.rule || b.label == "SectionHeader" ||
         b.label == "Title";
}

struct Marker {
  size_t begin = 0;
  size_t end = 0;
};

// Finds "[[", at least one digit and "]]"; "[[]]" and "[[x]]" are plain text. After a failed try
// the scan moves one character on, so "[[[3]]" still gives the marker that begins at 1 and ends at
// 6. The number itself is not kept.
std::vector<Marker> FindMarkers(std::string_view s) {
  std::vector<Marker> out;
  size_t i = 0;
  while (i + 1 < s.size()) {
    if (s[i] == '[' && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      if (j > i + 2 && j + 1 < s.size() && s[j] == ']' && s[j + 1] == ']') {
        out.push_back({i, j + 2});
        i = j + 2;
        continue;
      }
    }
    ++i;
  }
  return out;
}

}  // namespace

void ApplyReplace(document::DocIR& ir, std::string_view find, std::string_view replace) {
  if (find.empty()) return;
  for (document::IRPage& page : ir.pages) {
    for (document::IRBlock& block : page.blocks) {
      for (document::IRLine& line : block.lines) {
        for (document::IRSeg& seg : line.segs) {
          // The search runs over the old text while the result grows apart, so inserted text is
          // not searched again, even if it contains the sought one. Replacing "aa" by "b" in "aaa"
          // copies nothing, adds "b", moves from to 2 and appends the remaining "a": "ba".
          std::string out;
          size_t from = 0;
          for (size_t at = seg.text.find(find); at != std::string::npos;
               at = seg.text.find(find, from)) {
            out.append(seg.text, from, at - from);
            out.append(replace);
            from = at + find.size();
          }
          // A match moves from past a non-empty text, so 0 means there was none and the segment
          // stays untouched.
          if (from == 0) continue;
          out.append(seg.text, from);
          seg.text = std::move(out);
        }
      }
    }
  }
}

std::string IRLineText(const document::IRLine& line) {
  std::string s;
  for (const document::IRSeg& seg : line.segs) s += seg.text;
  return std::string(base::TrimSpace(s));
}

std::string IRBlockText(const document::IRBlock& block) {
  std::string s;
  for (const document::IRLine& line : block.lines) {
    for (const document::IRSeg& seg : line.segs) s += seg.text;
  }
  return std::string(base::TrimSpace(s));
}

void ApplyBlockText(document::IRBlock& block, std::string_view text) {
  std::vector<document::IRLine> lines;
  size_t from = 0;
  // The test includes text.size() so that the piece after a final newline is looked at too; substr
  // allows that position. The last round sets from to size + 1, which ends the loop.
  while (from <= text.size()) {
    size_t nl = text.find('\n', from);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view piece = base::TrimSpace(text.substr(from, nl - from));
    if (!piece.empty()) lines.push_back({{document::IRSeg{std::string(piece), false}}});
    from = nl + 1;
  }
  if (!lines.empty()) block.lines = std::move(lines);
}

std::vector<IRPlace> ProofreadPlaces(const document::DocIR& ir) {
  std::vector<IRPlace> places;
  for (size_t p = 0; p < ir.pages.size(); ++p) {
    const std::vector<document::IRBlock>& blocks = ir.pages[p].blocks;
    for (size_t b = 0; b < blocks.size(); ++b) {
      if (Skipped(blocks[b])) continue;
      // A block with no lines also comes here, yields an empty text and is dropped. Line -1 lets
      // ApplyProofread replace the whole block, so items run together in a single line may be
      // split into several.
      if (blocks[b].lines.size() < 2) {
        std::string text = IRBlockText(blocks[b]);
        if (!text.empty()) places.push_back({p, b, -1, std::move(text)});
        continue;
      }
      for (size_t l = 0; l < blocks[b].lines.size(); ++l) {
        std::string text = IRLineText(blocks[b].lines[l]);
        if (!text.empty()) places.push_back({p, b, static_cast<int>(l), std::move(text)});
      }
    }
  }
  return places;
}

std::string ProofreadPrompt(const std::vector<IRPlace>& places) {
  std::string s(kProofreadInstructions);
  for (size_t i = 0; i < places.size(); ++i) s += fmt::format("[[{}]] {}\n", i, places[i].text);
  return s;
}

// Whatever precedes the first marker is dropped, and markers beyond the expected count only end
// the last text. With two places "Note [[0]] a [[1]] b [[2]] c" gives "a" and "b", and markers is
// 3.
std::vector<std::string> ProofreadTexts(std::string_view reply, size_t places, size_t& markers) {
  const std::vector<Marker> found = FindMarkers(reply);
  markers = found.size();
  if (found.size() < places) return {};
  std::vector<std::string> texts;
  for (size_t i = 0; i < places; ++i) {
    const size_t end = i + 1 < found.size() ? found[i + 1].begin : reply.size();
    texts.emplace_back(base::TrimSpace(reply.substr(found[i].end, end - found[i].end)));
  }
  return texts;
}

void ApplyProofread(document::DocIR& ir, const std::vector<IRPlace>& places,
                    const std::vector<std::string>& texts) {
  for (size_t i = 0; i < places.size() && i < texts.size(); ++i) {
    if (texts[i].empty()) continue;
    document::IRBlock& block = ir.pages[places[i].page].blocks[places[i].block];
    // Only a whole-block place may change the number of lines. Such a block has no other place, so
    // the line indices of later places stay valid.
    if (places[i].line < 0) {
      ApplyBlockText(block, texts[i]);
    } else if (texts[i].find('\n') == std::string::npos) {
      // The corrected line becomes a single segment, replacing however many it had before.
      block.lines[static_cast<size_t>(places[i].line)].segs = {document::IRSeg{texts[i], false}};
    }
  }
}

std::string PDFDocxFileName(base::WallTime now, std::string_view stem) {
  const time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  // localtime_r fills this local struct instead of a shared buffer. Its year counts from 1900 and
  // its month from 0, so 124 and 0 are printed as 2024 and 01.
  struct tm local {};
  localtime_r(&t, &local);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{}.docx", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     stem);
}

}  // namespace quorel::app
