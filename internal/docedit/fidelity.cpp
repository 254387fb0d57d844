#include "internal/docedit/fidelity.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <zip.h>

#include "internal/base/text.h"
#include "internal/docedit/deflate_member.h"
#include "internal/docedit/records.h"
#include "internal/document/docx/read/docx_doc.h"
#include "internal/document/docx/read/docx_refusal.h"

namespace quorel::docedit {
namespace {

using document::kMaxDocxPartSize;
using document::kMaxDocxParts;
using document::kMaxDocxTotalSize;

struct ZipDiscard {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

std::string TakeZipError(zip_error_t* err) {
  std::string text = zip_error_strerror(err);
  zip_error_fini(err);
  return text;
}

// Deflate cannot expand past about 1032:1, so the first allocation is not
// sized by a header that claims more than the compressed bytes could give.
constexpr uint64_t kMaxDeflateRatio = 1032;

// The zlib level a part is deflated at: the archiver's default, the best,
// takes several times as long for an archive a fifth smaller.
constexpr int kDeflateLevel = 3;

// The signature of an OLE compound file.
constexpr std::string_view kOleMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

}  // namespace

const std::string* FidelityPackage::Part(std::string_view name) const {
  auto it = parts_.find(name);
  return it == parts_.end() ? nullptr : &it->second;
}

void FidelityPackage::SetPart(std::string_view name, std::string data) {
  std::string n = document::NormalizePartName(name);
  if (auto kept = unchanged_.find(n); kept != unchanged_.end()) unchanged_.erase(kept);
  if (auto done = deflated_.find(n); done != deflated_.end()) deflated_.erase(done);
  auto it = parts_.find(n);
  if (it == parts_.end()) {
    names_.push_back(n);
    parts_.emplace(std::move(n), std::move(data));
  } else {
    it->second = std::move(data);
  }
}

void FidelityPackage::SetPart(std::string_view name, std::string data, DeflatedMember deflated) {
  const uint64_t size = data.size();
  SetPart(name, std::move(data));
  if (deflated.size == size && size > kDeflatePiece) {
    deflated_[document::NormalizePartName(name)] =
        std::make_shared<const DeflatedMember>(std::move(deflated));
  }
}

base::Result<std::optional<DeflatedMember>> DeflatePart(std::string_view data) {
  if (data.size() <= kDeflatePiece) return std::nullopt;
  QUOREL_ASSIGN_OR_RETURN(DeflatedMember member, DeflateMember(data, kDeflateLevel));
  return std::optional<DeflatedMember>(std::move(member));
}

std::string FidelityPackage::MainDocumentName() const { return document::MainDocumentName(parts_); }

namespace {

// The reader's errors, marked so the refusal says what is wrong with the file.
base::Error NotZip(std::string detail) {
  std::string text = "docx fidelity: not a valid zip: " + detail;
  return document::DocxFaultError(
      std::move(text), {.kind = document::DocxFaultKind::kNotZip, .detail = std::move(detail)});
}
base::Error Damaged(std::string_view step, const std::string& part, std::string detail) {
  std::string text = fmt::format("docx fidelity: {} part {}: {}", step, base::Quote(part), detail);
  return document::DocxFaultError(
      std::move(text),
      {.kind = document::DocxFaultKind::kDamagedPart, .part = part, .detail = std::move(detail)});
}

}  // namespace

base::Result<FidelityPackage> LoadDocxFidelity(std::string_view data) {
  if (data.starts_with(kOleMagic)) return MakeSpliceError({409, std::string(kRefusalEncrypted), {}});
  // libzip takes no bytes at all for an empty buffer; an archive it is not.
  if (data.empty()) return std::unexpected(NotZip("Not a zip archive"));
  auto source = std::make_shared<const std::string>(data);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(source->data(), source->size(), 0, &err);
  if (src == nullptr) return std::unexpected(NotZip(TakeZipError(&err)));
  std::unique_ptr<zip_t, ZipDiscard> za(zip_open_from_source(src, ZIP_RDONLY, &err));
  if (!za) {
    zip_source_free(src);
    return std::unexpected(NotZip(TakeZipError(&err)));
  }
  zip_error_fini(&err);

  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0) return std::unexpected(NotZip("no central directory"));
  if (static_cast<uint64_t>(count) > kMaxDocxParts) {
    return base::Fail("docx fidelity: too many parts ({} > {})", count, kMaxDocxParts);
  }
  FidelityPackage pkg;
  pkg.names_.reserve(static_cast<size_t>(count));
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), index, ZIP_FL_ENC_RAW, &st) != 0) {
      return base::Fail("docx fidelity: open part #{}: {}", i, zip_strerror(za.get()));
    }
    std::string name = (st.valid & ZIP_STAT_NAME) != 0 && st.name != nullptr ? st.name : "";
    uint64_t declared = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
    if (declared > uint64_t(kMaxDocxPartSize)) {
      return base::Fail("docx fidelity: part {} too large ({} bytes)", base::Quote(name), declared);
    }
    total += declared;
    if (total > uint64_t(kMaxDocxTotalSize)) {
      return base::Fail("docx fidelity: uncompressed package too large");
    }
    std::unique_ptr<zip_file_t, ZipFileClose> f(zip_fopen_index(za.get(), index, 0));
    if (!f) {
      return std::unexpected(Damaged("open", name, zip_strerror(za.get())));
    }
    // Never more than the member declares (and never more than a part may
    // hold) is inflated: one byte past it tells a lying header.
    uint64_t cap = std::min<uint64_t>(declared, uint64_t(kMaxDocxPartSize));
    uint64_t compressed = (st.valid & ZIP_STAT_COMP_SIZE) != 0 ? st.comp_size : cap;
    std::string bytes;
    bytes.reserve(static_cast<size_t>(std::min(cap, compressed * kMaxDeflateRatio + 4096)));
    char buf[64 * 1024];
    while (bytes.size() <= cap) {
      uint64_t want = std::min<uint64_t>(sizeof buf, cap + 1 - bytes.size());
      zip_int64_t n = zip_fread(f.get(), buf, want);
      if (n < 0) {
        return std::unexpected(Damaged("read", name, zip_file_strerror(f.get())));
      }
      if (n == 0) break;
      bytes.append(buf, static_cast<size_t>(n));
    }
    if (bytes.size() > cap) {
      return base::Fail("docx fidelity: part {} exceeds size limit", base::Quote(name));
    }
    std::string norm = document::NormalizePartName(name);
    // A folder entry has no data; a member named like one that holds bytes
    // is kept as it was, like every other part.
    if (!norm.ends_with('/') || !bytes.empty()) {
      pkg.unchanged_[norm] = index;
    } else {
      pkg.unchanged_.erase(norm);
    }
    auto it = pkg.parts_.find(norm);
    if (it == pkg.parts_.end()) {
      pkg.names_.push_back(norm);
      pkg.parts_.emplace(std::move(norm), std::move(bytes));
    } else {
      it->second = std::move(bytes);  // the later member wins; the name keeps its place
    }
  }
  std::string main = pkg.MainDocumentName();
  if (pkg.Part(main) == nullptr) {
    return base::Fail("docx fidelity: main document part {} not found", base::Quote(main));
  }
  pkg.source_ = std::move(source);
  return pkg;
}

base::Result<std::string> SaveDocxFidelity(const FidelityPackage& package) {
  // Unchanged members are copied as they were stored. A member whose stored
  // data cannot be copied so (a compressed size past the archive's end that
  // reading it never needed, say) fails the copy: every part is then written
  // from the bytes that were read.
  auto save = [&](bool copy_kept) -> base::Result<std::string> {
    zip_error_t err;
    zip_error_init(&err);
    // The archive read, reopened to copy its unchanged members from; declared
    // before the new archive so that it is discarded after it. Without it
    // every part is deflated.
    std::unique_ptr<zip_t, ZipDiscard> from;
    if (copy_kept && package.source_ && !package.unchanged_.empty()) {
      zip_source_t* src =
          zip_source_buffer_create(package.source_->data(), package.source_->size(), 0, &err);
      if (src != nullptr) {
        from.reset(zip_open_from_source(src, ZIP_RDONLY, &err));
        if (!from) zip_source_free(src);
      }
      zip_error_fini(&err);
      zip_error_init(&err);
    }
    std::unique_ptr<zip_source_t, SourceFree> buffer(zip_source_buffer_create(nullptr, 0, 0, &err));
    if (!buffer) return base::Fail("docx fidelity: open zip: {}", TakeZipError(&err));
    zip_source_keep(buffer.get());  // ours outlives the archive's reference
    std::unique_ptr<zip_t, ZipDiscard> za(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &err));
    if (!za) {
      zip_source_free(buffer.get());
      return base::Fail("docx fidelity: open zip: {}", TakeZipError(&err));
    }
    zip_error_fini(&err);
    for (const std::string& name : package.Names()) {
      const std::string* data = package.Part(name);
      static const std::string kEmpty;
      if (data == nullptr) data = &kEmpty;
      zip_int64_t idx;
      if (name.ends_with('/') && data->empty()) {
        idx = zip_dir_add(za.get(), name.c_str(), ZIP_FL_ENC_GUESS);
        if (idx < 0) {
          return base::Fail("docx fidelity: create {}: {}", base::Quote(name),
                            zip_strerror(za.get()));
        }
      } else {
        zip_source_t* src = nullptr;
        if (auto kept = package.unchanged_.find(name); from && kept != package.unchanged_.end()) {
          // The whole member from the start: its compressed data as it was.
          src = zip_source_zip(za.get(), from.get(), kept->second, 0, 0, -1);
        } else if (data->size() > kDeflatePiece) {
          // A large part (the body of a long document) is deflated on
          // several threads; libzip writes the result as it is.
          auto ahead = package.deflated_.find(name);
          base::Result<DeflatedMember> deflated = ahead != package.deflated_.end()
                                                      ? base::Result<DeflatedMember>(*ahead->second)
                                                      : DeflateMember(*data, kDeflateLevel);
          if (!deflated) {
            return base::Fail("docx fidelity: write {}: {}", base::Quote(name),
                              deflated.error().What());
          }
          zip_error_t serr;
          zip_error_init(&serr);
          src = DeflatedSource(std::move(*deflated), &serr);
          zip_error_fini(&serr);
        } else {
          src = zip_source_buffer(za.get(), data->data(), data->size(), 0);
        }
        if (src == nullptr) {
          return base::Fail("docx fidelity: write {}: {}", base::Quote(name),
                            zip_strerror(za.get()));
        }
        idx = zip_file_add(za.get(), name.c_str(), src, ZIP_FL_ENC_GUESS);
        if (idx < 0) {
          zip_source_free(src);
          return base::Fail("docx fidelity: create {}: {}", base::Quote(name),
                            zip_strerror(za.get()));
        }
        if (zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE,
                                     kDeflateLevel) != 0) {
          return base::Fail("docx fidelity: create {}: {}", base::Quote(name),
                            zip_strerror(za.get()));
        }
      }
      if (zip_file_set_dostime(za.get(), static_cast<zip_uint64_t>(idx), 0, 0x21, 0) != 0) {
        return base::Fail("docx fidelity: create {}: {}", base::Quote(name),
                          zip_strerror(za.get()));
      }
    }
    if (zip_close(za.get()) != 0) {
      return base::Fail("docx fidelity: close zip: {}", zip_strerror(za.get()));
    }
    (void)za.release();  // zip_close freed it

    zip_source_t* out = buffer.get();
    if (zip_source_open(out) != 0)
      return base::Fail("docx fidelity: close zip: read back the archive");
    std::string bytes;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(out, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0) bytes.resize(st.size);
    zip_int64_t got = bytes.empty() ? 0 : zip_source_read(out, bytes.data(), bytes.size());
    zip_source_close(out);
    if (got < 0 || static_cast<size_t>(got) != bytes.size()) {
      return base::Fail("docx fidelity: close zip: read back the archive");
    }
    return bytes;
  };
  base::Result<std::string> saved = save(true);
  if (saved || !package.source_ || package.unchanged_.empty()) return saved;
  return save(false);
}

base::Result<std::vector<std::string>> CheckPackageRefusals(const FidelityPackage* package) {
  if (package == nullptr) return base::Fail("docx refusals: nil package");
  if (package->Part("EncryptionInfo") != nullptr || package->Part("EncryptedPackage") != nullptr) {
    return MakeSpliceError({409, std::string(kRefusalEncrypted), {}});
  }
  const std::string* types = package->Part("[Content_Types].xml");
  if (package->Part("word/vbaProject.bin") != nullptr ||
      (types != nullptr && types->find("macroEnabled") != std::string::npos)) {
    return MakeSpliceError({409, std::string(kRefusalMacros), {}});
  }
  bool signed_package = package->Part("origin.sigs") != nullptr;
  for (const std::string& name : package->Names()) {
    if (signed_package) break;
    if (name.starts_with("_xmlsignatures/")) signed_package = true;
  }
  if (!signed_package) {
    const std::string* main = package->Part(package->MainDocumentName());
    signed_package = main != nullptr && main->find("signatureLine") != std::string::npos;
  }
  std::vector<std::string> warnings;
  if (signed_package) warnings.emplace_back(kWarningSigned);
  return warnings;
}

}  // namespace quorel::docedit
