/*
 * Gives the image viewer its folder listing and file contents, and passes text recognition and PDF
 * work on to the service. One list of extensions decides what counts as a picture, for the
 * picker's patterns, the folder listing and the check before a file is read. Pictures travel to
 * the page as base64 with a MIME type guessed from the name. In the other direction a file comes
 * as the call's body or as base64 in the request, and the body wins when both are there. The
 * service operations exist only in builds that have the service.
 */
#include "desktop/bindings/media_bindings.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "desktop/bindings/bindings.h"
#include "internal/base/base64.h"
#include "internal/base/file.h"
#include "internal/base/text.h"

#if defined(QUOREL_HAVE_APP)
#include "internal/app/ocr.h"
#include "internal/app/pdf.h"
#include "internal/app/service.h"
#endif

namespace quorel::desktop {
namespace {

using base::Result;
using nlohmann::json;

// "dir/Photo.PNG" gives "png". A name without a dot gives an empty string, and so does ".png",
// because the library treats a leading dot as part of the name.
std::string LowerExtension(std::string_view path) {
  std::string ext = std::filesystem::path(std::string(path)).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  // The parameter is unsigned char because tolower is undefined for negative values, which the
  // bytes of a non-ASCII name can be where char is signed.
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

}  // namespace

// Goes by the name alone and never looks at the content. The tif, tiff, heic and heif files that
// HasImageExtension accepts get the general type at the end.
std::string_view ImageMimeByExt(std::string_view path) {
  const std::string ext = LowerExtension(path);
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "bmp") return "image/bmp";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/x-icon";
  if (ext == "avif") return "image/avif";
  return "application/octet-stream";
}

namespace {

// Entries are lower case and without a dot, the form LowerExtension returns; an entry written
// otherwise would never match. The array's size has to be changed together with the list.
constexpr std::array<std::string_view, 13> kImageExts = {
    "png", "jpg", "jpeg", "gif", "webp", "bmp", "svg", "ico", "avif", "tif", "tiff", "heic", "heif"};

std::string Lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

bool HasImageExtension(std::string_view path) {
  const std::string ext = LowerExtension(path);
  return std::ranges::find(kImageExts, ext) != kImageExts.end();
}

std::vector<std::string> ImagePickerPatterns() {
  std::vector<std::string> out;
  for (std::string_view ext : kImageExts) out.push_back("*." + std::string(ext));
  return out;
}

// Lists the pictures lying beside the chosen file, so the viewer can step through them, with the
// chosen one's position in "index". Subfolders are skipped, not searched. An unreadable folder is
// an error, while a folder without pictures gives an empty list and the index -1.
Result<json> ListFolderImages(const std::filesystem::path& chosen) {
  const std::filesystem::path dir = chosen.parent_path();
  const std::string chosen_name = Lower(chosen.filename().string());
  struct Ref {
    std::string key, name, path;
  };
  std::vector<Ref> refs;
  std::error_code ec;
  // The overload with an error code reports an unreadable folder through ec instead of throwing.
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return base::Fail(base::kUnavailable, "папку {} не прочитать: {}", dir.string(), ec.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Fail(base::kUnavailable, "папку {} не прочитать: {}", dir.string(), ec.message());
    // A separate code, so that one entry whose type cannot be read does not look like a failure of
    // the whole listing. Such an entry counts as no directory and goes on to the extension check.
    std::error_code dir_ec;
    if (it->is_directory(dir_ec)) continue;
    const std::string name = it->path().filename().string();
    if (!HasImageExtension(name)) continue;
    refs.push_back({Lower(name), name, (dir / name).string()});
  }
  // Sorted by the lower-case name, so case does not split the order: B.png, a.png and C.png come
  // out as a, B, C. The name shown keeps its own case.
  std::ranges::sort(refs, {}, &Ref::key);
  json files = json::array();
  int index = -1;
  for (const Ref& r : refs) {
    // files.size() is taken before the entry is added, so it is this entry's position, counted
    // from 0.
    if (index < 0 && r.key == chosen_name) index = static_cast<int>(files.size());
    files.push_back({{"name", r.name}, {"path", r.path}});
  }
  json out{{"dir", dir.string()}, {"files", std::move(files)}, {"index", index}};
  // A chosen file without a picture extension, say scan.dat, is not in the list. It is then handed
  // over separately, so the page can still show it.
  if (index < 0) out["picked"] = {{"name", chosen.filename().string()}, {"path", chosen.string()}};
  return out;
}

Result<json> ReadImageFile(std::string_view path, bool picked) {
  if (base::TrimSpace(path).empty()) return base::Fail(base::kInvalidArgument, "path обязателен");
  // The page may name any path; only pictures, or the very file the user
  // chose in the picker, are handed back, so the viewer cannot be used to
  // read the user's other files.
  if (!picked && !HasImageExtension(path)) {
    return base::Fail(base::kPermissionDenied, "не изображение: {}",
                      std::filesystem::path(std::string(path)).filename().string());
  }
  // The read is capped at the viewer's limit, so a huge file is refused instead of being loaded
  // and encoded whole.
  Result<std::string> bytes = base::ReadFile(std::filesystem::path(std::string(path)),
                                             kMaxViewerImageBytes);
  if (!bytes) {
    if (bytes.error().Is(base::kTooLarge)) {
      // Shifting by 20 bits divides by 1048576 and so turns the limit from bytes into megabytes
      // for the message. Other read errors are passed on as they are.
      return base::Fail(base::kTooLarge, "файл больше лимита ({} МБ)", kMaxViewerImageBytes >> 20);
    }
    return bytes.error();
  }
  // A picked file with an unlisted extension is labelled application/octet-stream, because the
  // type is taken from the name.
  return json{{"mime", ImageMimeByExt(path)}, {"base64", base::EncodeBase64(*bytes)}};
}

#if defined(QUOREL_HAVE_APP)
namespace {

std::string Text(const json& request, const char* key) {
  auto it = request.find(key);
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What follows the first "base64," of a data URL; the text itself otherwise.
std::string StripDataURL(const std::string& text) {
  constexpr std::string_view kMarker = "base64,";
  // "data:image/png;base64,QUJD" gives "QUJD", while a bare "QUJD" has no marker and is returned
  // unchanged.
  const size_t at = text.find(kMarker);
  return at == std::string::npos ? text : text.substr(at + kMarker.size());
}

// The base64 of a file the page sent as the call's body (the services take
// base64).
std::string Base64Of(CallArgs::ByteView bytes) {
  return base::EncodeBase64(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

// The page sends a file as the call's body, after its request object; the
// file's base64 inside the request is still taken.
void RegisterMediaBindings(Bindings& b, app::Service& svc) {
  // The operations hold a reference to the service, not a copy, so it must outlive the bindings.
  b.Add("OCR", [&svc](const base::Context& ctx, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(json req, a.Object(0));
    const std::optional<CallArgs::ByteView> bytes = a.Bytes(1);
    // Argument 0 is the request and argument 1 the optional body. A body is encoded here; text
    // from the request may be a data URL, so its prefix is cut off first.
    const std::string image = bytes ? Base64Of(*bytes) : StripDataURL(Text(req, "image"));
    QUOREL_ASSIGN_OR_RETURN(app::OCRResult r, svc.OCR(ctx, image, ""));
    return json(r);
  });
  b.Add("OCRTextSave", [&svc](const base::Context&, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(json req, a.Object(0));
    QUOREL_ASSIGN_OR_RETURN(std::filesystem::path path,
                            svc.OCRTextSave(Text(req, "name"), Text(req, "text")));
    return json(path.string());
  });
  b.Add("PDFExtract", [&svc](const base::Context& ctx, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(json req, a.Object(0));
    const std::optional<CallArgs::ByteView> bytes = a.Bytes(1);
    QUOREL_ASSIGN_OR_RETURN(
        app::PDFExtractResponse r,
        svc.PDFExtract(ctx, bytes ? Base64Of(*bytes) : Text(req, "pdf"), Text(req, "engine")));
    return json(r);
  });
  b.Add("PDFToDocx", [&svc](const base::Context& ctx, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(json req, a.Object(0));
    app::PDFToDocxRequest r;
    // Converting the JSON throws when a field has the wrong type. It is caught here so that the
    // page gets an invalid-argument error with the library's text.
    try {
      r = req.get<app::PDFToDocxRequest>();
    } catch (const json::exception& e) {
      return base::Fail(base::kInvalidArgument, "PDFToDocx: {}", e.what());
    }
    // Set after the conversion, so the body replaces whatever "pdf" the request held.
    if (const std::optional<CallArgs::ByteView> bytes = a.Bytes(1)) r.pdf = Base64Of(*bytes);
    QUOREL_ASSIGN_OR_RETURN(app::PDFToDocxResult out, svc.PDFToDocx(ctx, r));
    return json(out);
  });
}
#endif

}  // namespace quorel::desktop
