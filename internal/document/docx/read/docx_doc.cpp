#include "internal/document/docx/read/docx_doc.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <zip.h>

#include "internal/base/text.h"
#include "internal/document/docx/read/docx_parser.h"
#include "internal/document/docx/read/docx_refusal.h"
#include "internal/document/docx/read/style_parts.h"

namespace quorel::document {
namespace {

struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Deflate cannot expand past about 1032:1; a header claiming more than the
// compressed bytes could give is not believed for the first allocation.
constexpr uint64_t kMaxDeflateRatio = 1032;

enum class EntryRead { kOk, kSkipped, kTooLong };

// Reads at most `declared` + 1 bytes of entry `index` into `out`; a skipped
// entry leaves libzip's words for why in `why`.
EntryRead ReadEntry(zip_t* za, zip_uint64_t index, uint64_t declared, uint64_t compressed,
                    std::string& out, std::string& why) {
  std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(za, index, 0));
  if (!f) {
    why = zip_strerror(za);
    return EntryRead::kSkipped;
  }
  uint64_t limit = declared + 1;
  // Room for the one byte past the declared size that tells an understated
  // entry: without it the last read would move the whole part.
  out.reserve(static_cast<size_t>(
      std::min({declared, compressed * kMaxDeflateRatio + 4096, uint64_t(kMaxDocxPartSize)}) + 1));
  // Inflated straight into `out`, a slice at a time.
  constexpr uint64_t kSlice = 64 * 1024;
  while (out.size() < limit) {
    auto want = static_cast<size_t>(std::min<uint64_t>(kSlice, limit - out.size()));
    size_t had = out.size();
    zip_int64_t n = 0;
    out.resize_and_overwrite(had + want, [&](char* p, size_t) {
      n = zip_fread(f.get(), p + had, want);
      return had + (n > 0 ? static_cast<size_t>(n) : 0);
    });
    if (n < 0) {
      why = zip_file_strerror(f.get());
      return EntryRead::kSkipped;
    }
    if (n == 0) break;
  }
  if (out.size() > declared) return EntryRead::kTooLong;
  return EntryRead::kOk;
}

// Gives the pictures of a finished read their bytes: the first picture of
// each part takes the part's bytes over (the table is dropped after the
// read), any other picture of the same part copies them.
void FillPictures(DocxReadState& state, PartTable& parts) {
  if (state.pictures.empty()) return;
  std::map<const std::string*, std::string*> writable;
  for (auto& [name, bytes] : parts) writable.emplace(&bytes, &bytes);
  std::map<const std::string*, const SegImage*> taken;
  for (const auto& [part, img] : state.pictures) {
    auto it = taken.find(part);
    if (it != taken.end()) {
      img->data = it->second->data;
      continue;
    }
    auto w = writable.find(part);
    if (w == writable.end()) continue;  // not of this table: never recorded
    img->data = std::move(*w->second);
    taken.emplace(part, img.get());
  }
  state.pictures.clear();
}

}  // namespace

namespace {

base::Error NotZip(std::string detail) {
  std::string text = "docx: not a valid zip: " + detail;
  return DocxFaultError(std::move(text),
                        {.kind = DocxFaultKind::kNotZip, .detail = std::move(detail)});
}

// The parts, and the entries that are there but could not be read with
// libzip's words for why (`damaged` may be null).
base::Result<PartTable> ReadParts(std::string_view package,
                                  std::map<std::string, std::string>* damaged) {
  // libzip takes no bytes at all for an empty archive; a document it is not.
  if (package.empty()) return std::unexpected(NotZip("Not a zip archive"));
  // A password-protected document is no archive but a compound file: said
  // as what it is, not as a broken archive.
  if (package.starts_with(kOleSignature)) {
    return std::unexpected(DocxFaultError("docx: encrypted (an OLE compound file, not a ZIP)",
                                          {.kind = DocxFaultKind::kEncrypted}));
  }
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(package.data(), package.size(), 0, &err);
  if (!src) {
    std::string msg = zip_error_strerror(&err);
    zip_error_fini(&err);
    return std::unexpected(NotZip(std::move(msg)));
  }
  std::unique_ptr<zip_t, ZipCloser> za(zip_open_from_source(src, ZIP_RDONLY, &err));
  if (!za) {
    zip_source_free(src);
    std::string msg = zip_error_strerror(&err);
    zip_error_fini(&err);
    return std::unexpected(NotZip(std::move(msg)));
  }
  zip_error_fini(&err);

  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0) return std::unexpected(NotZip("no central directory"));
  if (static_cast<uint64_t>(count) > kMaxDocxParts) {
    return base::Fail("docx: too many parts ({} > {})", count, kMaxDocxParts);
  }
  PartTable parts;
  int64_t declared_total = 0;
  int64_t read_total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), index, ZIP_FL_ENC_RAW, &st) != 0) continue;
    std::string name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
    uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    if (declared > uint64_t(kMaxDocxPartSize)) {
      return base::Fail("docx: part {} too large ({} bytes)", base::Quote(name), declared);
    }
    declared_total += static_cast<int64_t>(declared);
    if (declared_total > kMaxDocxTotalSize) return base::Fail("docx: uncompressed package too large");
    uint64_t compressed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : declared;
    std::string bytes;
    std::string why;
    switch (ReadEntry(za.get(), index, declared, compressed, bytes, why)) {
      case EntryRead::kSkipped:
        if (damaged != nullptr) damaged->insert_or_assign(NormalizePartName(name), why);
        continue;
      case EntryRead::kTooLong:
        // Inflating past the declared size: never trusted, never kept.
        return base::Fail("docx: part {} exceeds size limit", base::Quote(name));
      case EntryRead::kOk:
        break;
    }
    read_total += static_cast<int64_t>(bytes.size());
    if (read_total > kMaxDocxTotalSize) return base::Fail("docx: uncompressed package too large");
    parts.insert_or_assign(NormalizePartName(name), std::move(bytes));
  }
  return parts;
}

}  // namespace

base::Result<PartTable> ReadDocxParts(std::string_view package) {
  return ReadParts(package, nullptr);
}

namespace {

size_t InflatedBytes(const PartTable& parts) {
  size_t n = 0;
  for (const auto& [name, bytes] : parts) n += bytes.size();
  return n;
}

// One read: `take` null keeps the body's paragraphs in the result.
base::Result<DocxDoc> ReadDocx(std::string_view package, bool with_styles, ReadBudget* budget,
                               const std::function<void(Paragraph&&)>* take) {
  std::map<std::string, std::string> damaged;
  QUOREL_ASSIGN_OR_RETURN(PartTable parts, ReadParts(package, &damaged));
  std::optional<ReadBudget> own;
  if (budget == nullptr) budget = &own.emplace(ReadBudget::ForInflated(InflatedBytes(parts)));
  std::string main_name = MainDocumentName(parts);
  auto main = parts.find(NormalizePartName(main_name));
  if (main == parts.end()) {
    // A main part that is there but cannot be inflated is damaged, not missing.
    if (auto it = damaged.find(NormalizePartName(main_name)); it != damaged.end()) {
      return std::unexpected(DocxFaultError(
          fmt::format("docx: main document part {} unreadable: {}", base::Quote(main_name),
                      it->second),
          {.kind = DocxFaultKind::kDamagedPart, .part = main_name, .detail = it->second}));
    }
    return std::unexpected(
        DocxFaultError(fmt::format("docx: main document part {} not found", base::Quote(main_name)),
                       {.kind = DocxFaultKind::kMissingMain, .part = main_name}));
  }
  auto rels = std::make_shared<DocxRels>();
  if (auto it = parts.find(NormalizePartName(PartRelsName(main_name))); it != parts.end()) {
    *rels = ParseDocRels(it->second, budget);
  }
  const std::string* styles_part = StylesPartOf(parts);
  const std::string* numbering_part = NumberingPartOf(parts);
  DocStyles styles = styles_part ? ParseDocStyles(*styles_part, budget) : DocStyles{};
  NumberingInfo numbering =
      numbering_part ? ParseDocNumbering(*numbering_part, budget) : NumberingInfo{};
  if (budget->Exceeded()) return budget->Refusal();

  RawStore raw;
  raw.ChargeTo(budget);
  if (take) raw.KeepKeysOnly();
  DocxReadState state;
  state.budget = budget;
  DocxParser parser;
  parser.parts = &parts;
  parser.main_name = main_name;
  parser.rels = rels;
  parser.styles = &styles;
  parser.numbering = &numbering;
  parser.raw = &raw;
  parser.state = &state;

  // Pictures of kept paragraphs take their bytes once the read is done;
  // handed-over ones need them at once.
  state.pictures_to_fill = take == nullptr;
  DocxDoc doc;
  if (take) {
    QUOREL_RETURN_IF_ERROR(parser.ReadDocument(main->second, *take));
  } else {
    QUOREL_ASSIGN_OR_RETURN(doc.paras, parser.ParseDocument(main->second));
  }
  if (raw.Overflowed()) return base::Fail("docx: uncompressed package too large");
  doc.raw = raw.Take();
  if (with_styles) {
    // A malformed part leaves its store empty; that is no reason to refuse.
    if (styles_part) (void)doc.styles.Parse(*styles_part, budget);
    if (numbering_part) (void)doc.numbering.Parse(*numbering_part, budget);
    if (budget->Exceeded()) return budget->Refusal();
  }
  // Last: a picture may name any part, even one read above.
  FillPictures(state, parts);
  return doc;
}

}  // namespace

base::Result<DocxDoc> ParseDocx(std::string_view package, bool with_styles) {
  return ReadDocx(package, with_styles, nullptr, nullptr);
}

base::Result<DocxDoc> ReadDocxBlocks(std::string_view package, bool with_styles,
                                     ReadBudget& budget,
                                     const std::function<void(Paragraph&&)>& take) {
  return ReadDocx(package, with_styles, &budget, &take);
}

}  // namespace quorel::document
