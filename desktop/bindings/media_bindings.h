#pragma once
// The page's recognition and media operations: text of images and PDFs, a
// PDF turned into a DOCX, recognised text saved, pictures the web view cannot
// draw decoded, files saved among the exports and opened, and images read
// for the viewer. Present only in a build that has the service.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/result.h"

namespace quorel::app {
class Service;
}  // namespace quorel::app

namespace quorel::desktop {

class Bindings;

// Largest image file read for the viewer: 50 MiB.
inline constexpr size_t kMaxViewerImageBytes = 50u << 20;

// The content type the viewer gives a file by its extension (any case);
// "application/octet-stream" for TIFF, HEIC and whatever else.
std::string_view ImageMimeByExt(std::string_view path);

// Whether the path names a picture by its extension (png, jpg, ..., heif).
bool HasImageExtension(std::string_view path);

// An image for the viewer: {"mime", "base64"} of the whole file. Only files
// with an image extension are read, unless `picked` (the user chose that very
// file in the picker). Errors: "path обязателен", "файл больше лимита
// (50 МБ)", "не изображение: <file name>", or the read's own.
base::Result<nlohmann::json> ReadImageFile(std::string_view path, bool picked = false);

// What the viewer's picker answers for the chosen file: {"dir", "files":
// [{"name", "path"}] the pictures of its folder by lower-cased name,
// "index" of the chosen one among them or -1, and "picked": {"name",
// "path"} only when -1}. A folder that cannot be read fails with its error.
base::Result<nlohmann::json> ListFolderImages(const std::filesystem::path& chosen);

// The picker's title, filter name and patterns.
inline constexpr const char* kPickImageTitle = "Выберите изображение";
inline constexpr const char* kPickImageFilter = "Images";
std::vector<std::string> ImagePickerPatterns();

#if defined(QUOREL_HAVE_APP)
// Adds OCR, OCRTextSave, PDFExtract and PDFToDocx over `service`
// (borrowed). ReadImageFile needs no service and is bound by the shell.
void RegisterMediaBindings(Bindings& b, app::Service& service);
#endif

}  // namespace quorel::desktop
