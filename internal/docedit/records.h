#pragma once
// The records live editing shares: its error (a code, a Russian message and
// the blocks concerned), the form the service operations return it in, one
// byte edit of the main part, the marks the editor can change, a client run,
// and the common prefix and suffix of two texts. Plain values; pure helpers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/base/error.h"

namespace quorel::docedit {

// An error of live editing: 400 for client HTML that cannot be read or uses
// markup not allowed, 409 for any conflict with the source document. Carried
// as the payload of a base::Error whose text is `message`.
struct SpliceError {
  int code = 409;
  std::string message;
  std::vector<int64_t> blocks;
};

// The error holding `e` as its payload; its text is the message, or
// "docx splice error" when the message is empty.
base::Error MakeSpliceError(SpliceError e);
// A 409 splice error with the formatted message and no blocks.
template <class... Args>
base::Error SpliceErrf(fmt::format_string<Args...> format, Args&&... args) {
  return MakeSpliceError({409, fmt::format(format, std::forward<Args>(args)...), {}});
}
// The splice error anywhere in the error's chain of causes; nullptr if none.
const SpliceError* FindSpliceError(const base::Error& error);

// How the editing operations fail towards the front end: an HTTP-style status
// and the blocks concerned, the payload of an error whose text is the message
// shown to the user. The desktop bindings answer the status as is.
struct DocxStatus {
  int code = 0;
  std::vector<int64_t> blocks;
  bool splice = false;  // made from a SpliceError (a refusal or an edit conflict)
};
// An error with text `message` and status `code`.
base::Error DocxHttpError(int code, std::string message);
// The status of an error (through its causes); 0 when it carries none.
int DocxStatusCode(const base::Error& error);
const DocxStatus* FindDocxStatus(const base::Error& error);
// An error with a splice error in its chain becomes the service's form of it
// (same code, message and blocks); any other error is returned unchanged.
base::Error MapSpliceErr(const base::Error& error);

// One replacement in the main part: bytes [start, end) of the old part
// become `repl` (start == end: an insertion); `seq` orders edits that share
// a start.
struct ByteEdit {
  int64_t start = 0;
  int64_t end = 0;
  std::string repl;
  int seq = 0;
};

// The five marks the editor can change.
struct SpliceMarks {
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strike = false;
  std::string vert_align;  // "subscript", "superscript" or empty
  bool operator==(const SpliceMarks&) const = default;
};

// One run of the edited HTML as the save reads it back.
struct SpliceRun {
  std::string text;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strike = false;
  std::string vert_align;
  std::string raw_id;
  std::string img_id;
};

struct ClientRun {
  SpliceRun run;
  bool marker = false;  // a placeholder: raw or image id set
};

SpliceMarks WantMarks(const SpliceRun& run);
// A run of `text` with `marks`.
SpliceRun RunWithMarks(std::string text, const SpliceMarks& marks);
// Sets the mark an inline formatting tag of the edited HTML stands for (b,
// strong, i, em, u, s, del, strike, sub, sup); false for any other tag.
bool AddTagMark(std::string_view tag, SpliceMarks& marks);
std::vector<ClientRun> ClientStream(const std::vector<SpliceRun>& runs);

// One region of a paragraph: positions of its carriers and client runs, and
// its byte range in the paragraph's own bytes.
struct SplitRegion {
  std::vector<size_t> slots;
  std::vector<size_t> cli;
  int64_t start = 0;
  int64_t end = 0;
};

// What a save changed: the paragraph blocks that received an edit, those
// among them rewritten region by region, and whether nothing changed.
struct SpliceReport {
  std::vector<int64_t> changed;
  std::vector<int64_t> gear2;
  bool no_change = false;
};

// Equal code points at the start (p) and, not overlapping them, at the end
// (s) of two UTF-8 texts. Invalid bytes count as one code point each.
struct PrefixSuffix {
  size_t p = 0;
  size_t s = 0;
};
PrefixSuffix CommonPrefixSuffix(std::string_view a, std::string_view b);

}  // namespace quorel::docedit
