// The assistant's chat text as it becomes a document: any text parses
// without a fault, and nothing is invented or reordered. One line's
// segments are the line with only mark bytes ("*", "_") taken out, marked
// segments are never empty and neighbours differ in format; a whole text's
// texts, table cells included, follow one another in the order they stand
// in the text (line ends read as blanks); and CR LF or a lone CR read as LF.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/document/chattext/chat_text.h"

namespace {

using quorel::document::Paragraph;
using quorel::document::Segment;
using quorel::fuzz::Check;

bool SameFormat(const Segment& a, const Segment& b) { return a.bold == b.bold && a.italic == b.italic; }

// `got` is `line` with some "*" and "_" bytes taken out, and nothing else.
bool OnlyMarksTakenOut(std::string_view line, std::string_view got) {
  size_t at = 0;
  for (char c : line) {
    if (at < got.size() && got[at] == c) {
      ++at;
    } else if (c != '*' && c != '_') {
      return false;
    }
  }
  return at == got.size();
}

void CheckLine(std::string_view line) {
  const std::vector<Segment> segs = quorel::document::ParseInline(line);
  Check(!segs.empty());
  std::string text;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (segs[i].bold || segs[i].italic) Check(!segs[i].text.empty());
    if (i > 0) Check(!SameFormat(segs[i - 1], segs[i]));
    text += segs[i].text;
  }
  Check(OnlyMarksTakenOut(line, text));
}

// Every text of the paragraphs, in reading order, each followed by a NUL.
void Texts(const std::vector<Paragraph>& paras, std::string& out) {
  for (const Paragraph& p : paras) {
    if (p.table) {
      for (const auto& row : p.table->rows) {
        for (const auto& cell : row) Texts(cell.paras, out);
      }
    }
    for (const Segment& s : p.segs) out += s.text;
    out += '\0';
  }
}

// Each text (NUL-separated in `texts`) stands in `text` after the one
// before it.
bool InOrder(std::string_view text, std::string_view texts) {
  size_t at = 0;
  for (char c : texts) {
    if (c == '\0') continue;
    while (at < text.size() && text[at] != c) ++at;
    if (at == text.size()) return false;
    ++at;
  }
  return true;
}

std::string Describe(const std::vector<Paragraph>& paras) {
  std::string out;
  for (const Paragraph& p : paras) {
    out += "{" + std::to_string(p.heading) + (p.bullet ? "b" : "") + (p.rule ? "r" : "") +
           (p.right ? ">" : "") + (p.center ? "=" : "");
    if (p.table) {
      out += p.table->sig_table ? "sig[" : "tbl[";
      for (const auto& row : p.table->rows) {
        out += "(";
        for (const auto& cell : row) out += (cell.right ? "R" : "") + Describe(cell.paras);
        out += ")";
      }
      out += "]";
    }
    for (const Segment& s : p.segs) {
      out += std::string(s.bold ? "B" : "") + (s.italic ? "I" : "") + ":" + s.text + "|";
    }
    out += "}";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckLine(text.substr(0, text.find('\n')));

  const std::vector<Paragraph> paras = quorel::document::ParseParagraphs(text);
  std::string texts;
  Texts(paras, texts);
  std::string blanked(text);
  for (char& c : blanked) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  Check(InOrder(blanked, texts));

  std::string lf;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      lf += text[i];
    } else if (i + 1 >= text.size() || text[i + 1] != '\n') {
      lf += '\n';
    }
  }
  Check(Describe(quorel::document::ParseParagraphs(lf)) == Describe(paras));
  return 0;
}
