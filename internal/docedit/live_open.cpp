#include "internal/docedit/live_open.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "internal/docedit/fidelity.h"
#include "internal/docedit/live_html.h"
#include "internal/docedit/records.h"
#include "internal/docedit/source_index.h"
#include "internal/document/docx/read/docx_doc.h"
#include "internal/document/docx/read/docx_refusal.h"
#include "internal/document/docx/read/read_budget.h"

namespace quorel::docedit {
namespace {

// HTML kept as a list of pieces of about kRoom bytes each, their room
// charged to the read's budget.
class HtmlPieces {
 public:
  explicit HtmlPieces(document::ReadBudget& budget) : budget_(budget) {}

  void Add(std::string_view html) {
    if (html.empty()) return;
    if (pieces_.empty() || pieces_.back().size() + html.size() > pieces_.back().capacity()) {
      std::string piece;
      size_t room = std::max(kRoom, html.size());
      budget_.Charge(room);
      piece.reserve(room);
      pieces_.push_back(std::move(piece));
    }
    pieces_.back() += html;
    size_ += html.size();
  }

  // The whole HTML; each piece is let go as soon as it is copied.
  std::string Join() {
    std::string out;
    out.reserve(size_);
    for (std::string& piece : pieces_) {
      out += piece;
      std::string().swap(piece);
    }
    pieces_.clear();
    return out;
  }

 private:
  static constexpr size_t kRoom = size_t{1} << 20;
  document::ReadBudget& budget_;
  std::vector<std::string> pieces_;
  size_t size_ = 0;
};

}  // namespace

base::Result<LiveDocument> PrepareLiveEdit(std::string_view data) {
  if (data.empty()) return DocxHttpError(400, std::string(document::kDocxEmptyRefusal));
  LiveDocument out;
  // The index, the model's blocks while they are rendered and the HTML share
  // one budget, grown from the package's inflated size.
  std::optional<document::ReadBudget> budget;
  std::optional<base::Result<SourceIndex>> idx;
  {
    // Only the index is needed past the refusals: it is built from the
    // package's own bytes, and the package goes before the model reads it
    // again.
    auto pkg = LoadDocxFidelity(data);
    if (!pkg) {
      // An encrypted document is refused as such, not as a broken archive.
      if (FindSpliceError(pkg.error()) != nullptr) return MapSpliceErr(pkg.error());
      return DocxHttpError(400, document::DocxRefusal(pkg.error()));
    }
    auto warnings = CheckPackageRefusals(&*pkg);
    if (!warnings) return MapSpliceErr(warnings.error());
    out.warnings = std::move(*warnings);
    out.main_part = pkg->MainDocumentName();
    const std::string* part = pkg->Part(out.main_part);
    if (part == nullptr) return DocxHttpError(400, "docx main part not found");
    // The part is there: the user is told it is empty, not that it is missing.
    if (part->empty()) {
      return DocxHttpError(
          400, document::DocxRefusal(document::DocxFaultError(
                   "docx: main part empty",
                   {.kind = document::DocxFaultKind::kEmptyMain, .part = out.main_part})));
    }
    size_t inflated = 0;
    for (const auto& [name, bytes] : pkg->Parts()) inflated += bytes.size();
    budget.emplace(document::ReadBudget::ForInflated(inflated));
    idx.emplace(BuildSourceIndex(*part, &*budget));
  }
  if (!*idx && budget->Exceeded())
    return DocxHttpError(400, document::DocxRefusal(budget->Refusal()));

  // The model is read one body block at a time: each is checked against the
  // index and rendered, then dropped. Errors keep their order: an unreadable
  // model is reported before the index, the index before a mismatch. Each
  // block's HTML is kept in pieces of a bounded room, joined once the main
  // part the model is read from is gone: one string grown to the whole HTML
  // would hold its old and new room at once, beside that part.
  std::optional<ModelAligner> aligner;
  std::optional<SpliceHtmlWriter> writer;
  std::string block_html;
  size_t block_room = 0;
  if (*idx) {
    (*idx)->part = out.main_part;
    aligner.emplace(&**idx);
    writer.emplace(**idx, block_html);
  }
  std::optional<base::Error> mismatch;
  HtmlPieces pieces(*budget);
  auto doc = document::ReadDocxBlocks(data, true, *budget, [&](document::Paragraph&& p) {
    if (aligner && !mismatch) {
      if (auto aligned = aligner->Next(p); !aligned) {
        mismatch = std::move(aligned.error());
      } else {
        writer->Block(p);
        if (block_html.capacity() > block_room) {
          budget->Charge(block_html.capacity() - block_room);
          block_room = block_html.capacity();
        }
        pieces.Add(block_html);
        block_html.clear();
      }
    }
    budget->Release(document::ModelBytes(p));
  });
  if (!doc) return DocxHttpError(400, document::DocxRefusal(doc.error()));
  if (!*idx) return DocxHttpError(400, "docx source index: " + idx->error().What());
  if (!mismatch) {
    if (auto rest = aligner->Finish(); !rest) mismatch = std::move(rest.error());
  }
  if (mismatch) return DocxHttpError(400, "docx model/index mismatch: " + mismatch->What());
  out.html = pieces.Join();
  out.blocks = static_cast<int64_t>((*idx)->AddressableIDs().size());
  out.raw_count = CountDocxPlaceholders(out.html);
  return out;
}

}  // namespace quorel::docedit
