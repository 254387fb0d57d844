// The live editor's HTML as the page sends it back on save, read by the
// streaming reader the save uses and, as the reference, as a whole tree that
// is then collected and checked step by step: for any text both give the
// same blocks and runs, or the same refusal with the same status, message
// and blocks. The first byte picks which fixture document's source index the
// page is checked against; the rest is the page.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/docedit/client_html.h"
#include "internal/docedit/fidelity.h"
#include "internal/docedit/records.h"
#include "internal/docedit/source_index.h"
#include "internal/docedit/splice_validate.h"
#include "internal/document/docx/read/doc_styles.h"

namespace {

using namespace quorel;
using docedit::SourceIndex;
using docedit::SpliceBlock;

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The source index of each fixture, as the save checks read it.
const std::vector<SourceIndex>& Indexes() {
  static const std::vector<SourceIndex> indexes = [] {
    std::vector<SourceIndex> out;
    const std::filesystem::path dir = QUOREL_DOCUMENT_TESTDATA "/docx_read";
    for (const char* name : {"python_docx.docx", "pandoc.docx", "libreoffice.docx"}) {
      auto pkg = docedit::LoadDocxFidelity(Slurp(dir / name));
      if (!pkg) std::abort();
      auto idx = docedit::BuildSourceIndex(*pkg->Part(pkg->MainDocumentName()));
      if (!idx) std::abort();
      if (const std::string* styles = pkg->Part("word/styles.xml")) {
        idx->styles = document::ParseDocStyles(*styles);
      }
      out.push_back(std::move(*idx));
    }
    return out;
  }();
  return indexes;
}

// The page read as a whole tree, then collected and checked in order.
base::Result<std::vector<SpliceBlock>> ByTree(std::string_view html, const SourceIndex& idx) {
  auto root = docedit::ParseSpliceTree(html);
  if (!root) {
    return docedit::MakeSpliceError(
        {400, "HTML документа не разобран: " + root.error().What(), {}});
  }
  std::vector<SpliceBlock> blocks;
  size_t unaddressed = 0;
  docedit::CollectSpliceBlocks(**root, blocks, &unaddressed);
  if (unaddressed > 0) return docedit::BlocksAddedOrRemoved();
  QUOREL_RETURN_IF_ERROR(docedit::ValidateBlockSequence(idx, blocks));
  QUOREL_RETURN_IF_ERROR(docedit::ValidateBlockKinds(idx, blocks));
  QUOREL_RETURN_IF_ERROR(docedit::ValidateInlineAllowed(**root));
  QUOREL_RETURN_IF_ERROR(docedit::ValidateTableShapes(**root, idx));
  if (docedit::HasStrayText(**root)) return std::unexpected(docedit::StrayTextRefused());
  QUOREL_RETURN_IF_ERROR(docedit::ValidatePids(idx, blocks));
  return blocks;
}

// A result as text: the refusal's status, message and blocks, or every
// block with its runs.
std::string Show(const base::Result<std::vector<SpliceBlock>>& r) {
  std::ostringstream s;
  if (!r) {
    const docedit::SpliceError* e = docedit::FindSpliceError(r.error());
    s << "error " << (e ? e->code : 0) << " " << r.error().What();
    if (e) {
      for (int64_t b : e->blocks) s << " #" << b;
    }
    return s.str();
  }
  for (const SpliceBlock& b : *r) {
    s << b.id << (b.kind == docedit::BlockKind::kTable ? " tbl" : " p") << b.heading
      << " pid=" << b.pid << (b.atom ? " atom" : "") << ":";
    for (const docedit::SpliceRun& run : b.runs) {
      s << " [" << run.text << "|" << run.bold << run.italic << run.underline << run.strike
        << run.vert_align << "|" << run.raw_id << "|" << run.img_id << "]";
    }
    s << "\n";
  }
  return s.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const SourceIndex& idx = Indexes()[data[0] % Indexes().size()];
  const std::string_view html(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string streamed = Show(docedit::ParseSpliceHTML(html, &idx));
  const std::string tree = Show(ByTree(html, idx));
  if (streamed != tree) {
    std::fprintf(stderr, "streamed:\n%s\ntree:\n%s\n", streamed.c_str(), tree.c_str());
  }
  quorel::fuzz::Check(streamed == tree);
  return 0;
}
