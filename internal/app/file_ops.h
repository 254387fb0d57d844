#pragma once
// The desktop shell's file operations on what the user brings in or takes
// out: files and texts saved into the workspace's exports folder, and files of
// the workspace's state folder opened with the default program. Exports never
// replace one another and never appear half-written. Thread-safe; no state.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/base/result.h"

namespace quorel::app {

// Writes `data` as a new file named `name` in `folder`, which is made when
// missing and opened beneath its root as the FileBeneath says (no link into
// it or in it is followed for a StateEntry): into a temporary file of the
// folder, synced, then linked under the first free name of "name.ext",
// "name (2).ext", "name (3).ext", ... so an existing file is never replaced
// and readers never see part of the data. Gives the path written. Errors:
// "write <path>: <reason>" (kLeadsOutside for a link on the way); no
// temporary file is left.
base::Result<std::filesystem::path> WriteNewFile(const base::FileBeneath& folder,
                                                 std::string_view name, std::string_view data,
                                                 mode_t mode = 0644);

// The last element of `filename` ("/" and "\" both separate). Errors:
// "filename обязателен" for a blank name, "недопустимое имя файла" for "."
// or "..".
base::Result<std::string> SanitizeSaveName(std::string_view filename);

// A file given as base64 (or a data URL), at most 50 MiB decoded, saved into
// the exports folder of `state_dir`. {"ok": true, "path"} or {"ok": false,
// "error"} with the name's or the base64's message or "save: …".
nlohmann::json SaveFile(const std::filesystem::path& state_dir, std::string_view filename,
                        std::string_view data_base64);
// The same for the file's bytes as they are; past 50 MiB the error is
// "файл больше лимита (50 МБ)", as for base64.
nlohmann::json SaveFileBytes(const std::filesystem::path& state_dir, std::string_view filename,
                             std::string_view bytes);

// A text saved the same way; gives its path. Errors as SaveFile's.
base::Result<std::filesystem::path> SaveText(const std::filesystem::path& state_dir,
                                             std::string_view filename, std::string_view content);

// Whether OpenPath starts a program for a file of this extension (lower
// case, without the point): documents and images only.
bool OpenableExtension(std::string_view extension);

// Opens a document or image of the state folder `state_dir` (exports, OCR
// texts, ...) with the default program (xdg-open, not waited for). The path
// must lie in the folder both as written and once links are resolved.
// {"ok": true} or {"ok": false, "error"}: "path обязателен", "open: путь вне
// каталога воркспейса", "open: файл не найден", "open: этот тип файла не
// открывается" (an executable, a script, a desktop entry, ...), or "open: "
// and the system's message.
nlohmann::json OpenPath(const std::filesystem::path& state_dir, std::string_view path);

}  // namespace quorel::app
