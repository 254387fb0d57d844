/*
 * Builds the archive in a growable libzip memory source and reads its bytes back once the archive
 * is closed. The order matters: libzip writes the entries during zip_close, and the source
 * outlives the archive only through the extra reference taken before opening.
 */
#include "internal/document/docx/zip_writer.h"

#include <cstdio>
#include <memory>

#include <zip.h>

namespace quorel::document {
namespace {

struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};
struct ArchiveDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};

// The text belongs to the error object, so it is copied before zip_error_fini releases it.
std::string ZipErrorText(zip_error_t* err) {
  std::string text = zip_error_strerror(err);
  zip_error_fini(err);
  return text;
}

}  // namespace

base::Result<std::string> WriteZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  std::unique_ptr<zip_source_t, SourceFree> buffer(zip_source_buffer_create(nullptr, 0, 0, &err));
  if (!buffer) return base::Fail("zip: {}", ZipErrorText(&err));
  // The archive takes a reference of its own; ours keeps the bytes after close.
  zip_source_keep(buffer.get());
  std::unique_ptr<zip_t, ArchiveDiscard> archive(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &err));
  if (!archive) {
    // A failed open does not take over the extra reference, so it is dropped here; the unique_ptr
    // drops the other.
    zip_source_free(buffer.get());
    return base::Fail("zip: {}", ZipErrorText(&err));
  }
  zip_error_fini(&err);
  for (const auto& [name, data] : entries) {
    // The last argument, 0, leaves the bytes with the caller and libzip does not copy them, so
    // entries must stay unchanged until zip_close returns.
    zip_source_t* src = zip_source_buffer(archive.get(), data.data(), data.size(), 0);
    if (src == nullptr) return base::Fail("zip: {}", zip_strerror(archive.get()));
    zip_int64_t idx = zip_file_add(archive.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // Only a successful add hands src to the archive.
      zip_source_free(src);
      return base::Fail("zip: add {}: {}", name, zip_strerror(archive.get()));
    }
    auto at = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(archive.get(), at, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(archive.get(), at, 0, 0, 0) != 0) {
      return base::Fail("zip: {}: {}", name, zip_strerror(archive.get()));
    }
  }
  // A failed close leaves the archive open, and the unique_ptr then discards it.
  if (zip_close(archive.get()) != 0) return base::Fail("zip: {}", zip_strerror(archive.get()));
  archive.release();  // closed and freed by zip_close

  zip_source_t* src = buffer.get();
  if (zip_source_open(src) != 0) return base::Fail("zip: read back the archive");
  std::string out;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(src, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0) out.resize(st.size);
  zip_int64_t got = out.empty() ? 0 : zip_source_read(src, out.data(), out.size());
  zip_source_close(src);
  if (got < 0 || static_cast<size_t>(got) != out.size()) return base::Fail("zip: read back the archive");
  return out;
}

}  // namespace quorel::document
