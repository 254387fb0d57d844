#include "internal/document/model/plain_text.h"

#include <algorithm>
#include <string_view>

namespace quorel::document {
namespace {

// The text of one paragraph's segments, line breaks inside it kept.
std::string SegmentsText(const Paragraph& p) {
  std::string out;
  for (const Segment& s : p.segs) {
    if (s.image) {
      out += "[image]";
    } else {
      out += s.text;
    }
  }
  return out;
}

void AppendParagraphs(const std::vector<Paragraph>& paras, std::string& out, int depth);

// A cell on one line: its paragraphs joined by blanks, a "|" escaped.
std::string CellText(const DocCell& cell, int depth) {
  if (cell.v_merge_cont) return "";
  std::string text;
  AppendParagraphs(cell.paras, text, depth + 1);
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      if (!line.empty() && line.back() != ' ') line += ' ';
    } else if (c == '|') {
      line += "\\|";
    } else {
      line += c;
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

void AppendLine(std::string& out, std::string_view line) {
  // At most one empty line in a row.
  if (line.empty() && (out.empty() || out.ends_with("\n\n"))) return;
  out.append(line);
  out += '\n';
}

void AppendParagraphs(const std::vector<Paragraph>& paras, std::string& out, int depth) {
  for (const Paragraph& p : paras) {
    if (p.table) {
      // Tables nested in cells deeper than this are read as their cells' text only.
      if (depth > 8) continue;
      for (const std::vector<DocCell>& row : p.table->rows) {
        std::string line = "|";
        for (const DocCell& cell : row) line += " " + CellText(cell, depth) + " |";
        AppendLine(out, line);
      }
      continue;
    }
    if (p.rule) {
      AppendLine(out, "---");
      continue;
    }
    std::string text = SegmentsText(p);
    if (p.heading > 0 && p.heading <= 6 && !text.empty()) {
      text = std::string(static_cast<size_t>(p.heading), '#') + " " + text;
    } else if ((p.bullet || p.num_id > 0) && p.heading == 0 && !text.empty()) {
      text = std::string(
                 static_cast<size_t>(2 * std::max<int64_t>(0, std::min<int64_t>(p.ilvl, 9))), ' ') +
             "- " + text;
    }
    AppendLine(out, text);
  }
}

}  // namespace

std::string PlainText(const std::vector<Paragraph>& paras) {
  std::string out;
  AppendParagraphs(paras, out, 0);
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

}  // namespace quorel::document
