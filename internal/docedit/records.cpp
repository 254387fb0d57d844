/*
 * Carries errors and text runs between the steps of a save. A refusal travels as a base::Error
 * with a SpliceError as its payload, and MapSpliceErr later turns that into a DocxStatus, from
 * which DocxStatusCode reads the code. The mark helpers convert between HTML tags, sets of marks
 * and runs, and CommonPrefixSuffix finds the part in which two texts differ.
 */
#include "internal/docedit/records.h"

#include <utility>

#include "internal/base/text.h"

namespace quorel::docedit {

base::Error MakeSpliceError(SpliceError e) {
  base::Error out(e.message.empty() ? std::string("docx splice error") : e.message);
  out.SetPayload(std::move(e));
  return out;
}

const SpliceError* FindSpliceError(const base::Error& error) {
  return error.Payload<SpliceError>();
}

base::Error DocxHttpError(int code, std::string message) {
  base::Error e(std::move(message));
  e.SetPayload(DocxStatus{code, {}, false});
  return e;
}

const DocxStatus* FindDocxStatus(const base::Error& error) { return error.Payload<DocxStatus>(); }

int DocxStatusCode(const base::Error& error) {
  const DocxStatus* s = FindDocxStatus(error);
  // 0 means that the error carries no status.
  return s != nullptr ? s->code : 0;
}

base::Error MapSpliceErr(const base::Error& error) {
  const SpliceError* se = FindSpliceError(error);
  // Other errors pass through with their own payload, so a DocxStatus set earlier survives.
  if (se == nullptr) return error;
  base::Error out(se->message.empty() ? std::string("docx splice error") : se->message);
  out.SetPayload(DocxStatus{se->code, se->blocks, true});
  return out;
}

// Adds to the marks already set, so nested tags accumulate; of sub and sup the later one wins. An
// unknown tag returns false and changes nothing. Names must be in lower case.
bool AddTagMark(std::string_view tag, SpliceMarks& marks) {
  if (tag == "b" || tag == "strong") {
    marks.bold = true;
  } else if (tag == "i" || tag == "em") {
    marks.italic = true;
  } else if (tag == "u") {
    marks.underline = true;
  } else if (tag == "s" || tag == "del" || tag == "strike") {
    marks.strike = true;
  } else if (tag == "sub") {
    marks.vert_align = "subscript";
  } else if (tag == "sup") {
    marks.vert_align = "superscript";
  } else {
    return false;
  }
  return true;
}

SpliceRun RunWithMarks(std::string text, const SpliceMarks& marks) {
  SpliceRun r;
  r.text = std::move(text);
  r.bold = marks.bold;
  r.italic = marks.italic;
  r.underline = marks.underline;
  r.strike = marks.strike;
  r.vert_align = marks.vert_align;
  return r;
}

SpliceMarks WantMarks(const SpliceRun& run) {
  return {run.bold, run.italic, run.underline, run.strike, run.vert_align};
}

std::vector<ClientRun> ClientStream(const std::vector<SpliceRun>& runs) {
  std::vector<ClientRun> out;
  out.reserve(runs.size());
  for (const SpliceRun& r : runs) {
    out.push_back({r, !r.raw_id.empty() || !r.img_id.empty()});
  }
  return out;
}

namespace {

std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  while (!s.empty()) {
    base::DecodedRune d = base::DecodeRune(s);
    // An invalid byte stands for itself, so texts differing in such bytes
    // still compare unequal there.
    out.push_back(d.size == 1 && d.rune == base::kRuneError
                      ? char32_t{0x110000} + static_cast<unsigned char>(s[0])
                      : d.rune);
    s.remove_prefix(d.size == 0 ? 1 : d.size);
  }
  return out;
}

}  // namespace

// Counts code points, not bytes. The suffix may use only what the prefix left, so the two never
// overlap: "aa" and "aaa" give p = 2 and s = 0. "Hello world" and "Hello big world" give 6 and 5,
// leaving "big " as the insertion.
PrefixSuffix CommonPrefixSuffix(std::string_view a, std::string_view b) {
  std::vector<char32_t> ra = Runes(a);
  std::vector<char32_t> rb = Runes(b);
  PrefixSuffix out;
  while (out.p < ra.size() && out.p < rb.size() && ra[out.p] == rb[out.p]) ++out.p;
  while (out.s < ra.size() - out.p && out.s < rb.size() - out.p &&
         ra[ra.size() - 1 - out.s] == rb[rb.size() - 1 - out.s]) {
    ++out.s;
  }
  return out;
}

}  // namespace quorel::docedit
