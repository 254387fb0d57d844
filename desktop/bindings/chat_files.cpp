/*
 * Turns the page's attachment records into files for the application. Without a body each record
 * carries its own data text; with one, the records' sizes cut the body into consecutive pieces in
 * list order. Sizes 2 and 3 over a 5-byte body give bytes 0-1 and 2-4, and the sum must equal the
 * body's length or the whole call fails.
 */
#include "desktop/bindings/chat_files.h"

#if defined(QUOREL_HAVE_APP)

#include <cstdint>
#include <string>

#include "internal/base/text.h"

namespace quorel::desktop {
namespace {

using nlohmann::json;

std::string Text(const json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

base::Result<std::vector<app::FileInfo>> DecodeChatFiles(const json& records,
                                                         std::optional<CallArgs::ByteView> body) {
  std::vector<app::FileInfo> files;
  if (!records.is_null() && !records.is_array()) {
    return base::Fail(base::kInvalidArgument, "files: the attachments must be a list of records");
  }
  const std::string_view bytes =
      body ? std::string_view(reinterpret_cast<const char*>(body->data()), body->size())
           : std::string_view();
  // How far into the body the records have read; a size past the body's end
  // is not cut, only added up for the error.
  uint64_t at = 0;
  for (const json& f : records.is_array() ? records : json::array()) {
    if (!f.is_object()) {
      return base::Fail(base::kInvalidArgument, "files: an attachment must be a record");
    }
    app::FileInfo info{.name = Text(f, "name"), .type = Text(f, "type")};
    if (body) {
      auto size = f.find("size");
      // Negative sizes are refused before the unsigned read below, which would turn -1 into a huge
      // number.
      if (size == f.end() || !size->is_number_integer() ||
          (!size->is_number_unsigned() && size->get<int64_t>() < 0)) {
        return base::Fail(base::kInvalidArgument,
                          "files: an attachment's size must be a whole number of bytes");
      }
      const uint64_t n = size->get<uint64_t>();
      // Compares against the bytes left instead of adding at and n, since that sum could overflow.
      if (at <= bytes.size() && n <= bytes.size() - at) {
        info.bytes = std::string(bytes.substr(at, n));
      }
      // Stops at the largest value instead of wrapping, so oversized records cannot add up to the
      // body's length by accident.
      at = n > UINT64_MAX - at ? UINT64_MAX : at + n;
      // A record with neither name nor content is dropped; a named empty file is kept.
      if (base::TrimSpace(info.name).empty() && n == 0) continue;
    } else {
      info.data = Text(f, "data");
      if (base::TrimSpace(info.name).empty() && base::TrimSpace(info.data).empty()) continue;
    }
    files.push_back(std::move(info));
  }
  // Also catches bytes that no record claims, including a non-empty body with no records.
  if (body && at != bytes.size()) {
    return base::Fail(base::kInvalidArgument,
                      "files: the attachments' sizes ({} bytes) do not match the call's body ({} "
                      "bytes)",
                      at, bytes.size());
  }
  return files;
}

}  // namespace quorel::desktop

#endif  // QUOREL_HAVE_APP
