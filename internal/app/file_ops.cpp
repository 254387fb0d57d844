/*
 * Stores files in the exports folder under names that never replace an existing file, and opens
 * documents from the state folder in the desktop's program. A save runs from SaveFile, which
 * decodes base64, through SaveFileBytes, which checks the size, and SaveText, which cleans the
 * name, to WriteNewFile. The functions returning JSON turn failures into an error object, while
 * SaveText and WriteNewFile return a Result. OpenPath checks place and type before it starts
 * anything.
 */
#include "internal/app/file_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "internal/app/export_paths.h"
#include "internal/app/http_error.h"
#include "internal/base/errno_error.h"
#include "internal/base/temp_file.h"
#include "internal/base/text.h"
#include "internal/imgdecode/data_url.h"
#include "internal/imgdecode/format.h"

namespace quorel::app {
namespace {

// The last name tried is "name (10000).ext"; after that the write fails instead of searching on.
constexpr int kMaxNameTries = 10'000;

// Lower case without the point, as OpenableExtension compares exactly. Keep the size equal to the
// number of entries: a larger one leaves empty entries, and an empty extension would then match.
constexpr std::array<std::string_view, 24> kOpenable = {
    "pdf", "docx", "doc", "odt", "rtf",  "txt", "md",   "csv", "xlsx", "xls", "ods",  "pptx",
    "ppt", "odp",  "png", "jpg", "jpeg", "gif", "webp", "tif", "tiff", "bmp", "heic", "heif"};

std::string Errno(int err) { return std::generic_category().message(err); }

// "name (n).ext"; the extension is what follows the last point, unless the
// name starts with it.
std::string Numbered(std::string_view name, int n) {
  if (n <= 1) return std::string(name);
  size_t dot = name.rfind('.');
  // "report.pdf" with 2 gives "report (2).pdf", "a.tar.gz" gives "a.tar (2).gz", and ".env" gives
  // ".env (2)".
  if (dot == std::string_view::npos || dot == 0) dot = name.size();
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

// Compares by text, so both paths must be absolute and normalized. It works on whole components:
// "/w/.quorel2" relative to "/w/.quorel" starts with ".." and is outside. The root itself yields
// "." and counts as inside.
bool Within(const std::filesystem::path& abs, const std::filesystem::path& root) {
  const std::filesystem::path rel = abs.lexically_relative(root);
  if (rel.empty()) return false;
  const auto first = *rel.begin();
  return first != "..";
}

}  // namespace

// Writes a temporary file in the target folder, syncs it, then links it to the first free name.
// The returned path carries the name really used, which may be a numbered one.
base::Result<std::filesystem::path> WriteNewFile(const base::FileBeneath& folder,
                                                 std::string_view name, std::string_view data,
                                                 mode_t mode) {
  const std::filesystem::path where = folder.Path();
  QUOREL_RETURN_IF_ERROR(base::MakeFolders(folder));
  // The steps below work relative to this descriptor, so they stay in the same folder even if its
  // path is renamed meanwhile; `where` just serves messages and the result.
  QUOREL_ASSIGN_OR_RETURN(base::UniqueFd dir, base::OpenFile(folder, O_RDONLY | O_DIRECTORY));
  auto failed = [&](std::string_view target, int err) {
    return base::ErrnoError(err, fmt::format("write {}: {}", (where / target).string(), Errno(err)));
  };
  // What a killed writer left in this folder goes first.
  base::SweepTempFiles(dir.get());
  base::Result<base::TempFile> created = base::CreateTempFile(dir.get(), name, mode);
  if (!created) return failed(name, base::ErrnoOf(created.error()));
  base::TempFile temp = std::move(*created);
  // For failures once the temporary file exists: it removes that file as well. The error number is
  // passed in because unlinkat may overwrite errno.
  auto fail = [&](std::string_view target, int err) {
    ::unlinkat(dir.get(), temp.name.c_str(), 0);
    return failed(target, err);
  };
  const int fd = temp.fd.get();
  int err = 0;
  // write may take fewer bytes than asked, so the loop continues from `done`; an interrupted call
  // is repeated.
  for (size_t done = 0; done < data.size() && err == 0;) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n > 0) done += static_cast<size_t>(n);
  }
  // Synced before linking, so the final name is not given to data that has yet to reach the disk.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (err != 0) return fail(name, err);
  // The file stays open (and locked against sweeps) until it has its name.
  for (int n = 1; n <= kMaxNameTries; ++n) {
    const std::string target = Numbered(name, n);
    // A hard link never replaces an existing name (a link planted there
    // included): the free one is taken atomically even while another export
    // picks names beside us.
    if (::linkat(dir.get(), temp.name.c_str(), dir.get(), target.c_str(), 0) == 0) {
      ::unlinkat(dir.get(), temp.name.c_str(), 0);
      (void)::fsync(dir.get());
      return where / target;
    }
    // EEXIST means the name is taken and the next number is tried. Any other error would not go
    // away with a new number.
    if (errno != EEXIST) return fail(target, errno);
  }
  ::unlinkat(dir.get(), temp.name.c_str(), 0);
  return base::Fail("write {}: no free name", (where / name).string());
}

// Keeps spaces, non-ASCII letters and the extension, unlike SanitizeExportName. "C:\docs\report
// 1.pdf" gives "report 1.pdf" and "C:report.txt" gives "report.txt".
base::Result<std::string> SanitizeSaveName(std::string_view filename) {
  std::string_view name = base::TrimSpace(filename);
  if (name.empty()) return base::Fail(base::kInvalidArgument, "filename обязателен");
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  if (size_t sep = name.find_last_of("/\\"); sep != std::string_view::npos) {
    name.remove_prefix(sep + 1);
  }
  // A drive prefix such as "C:" of a name from another system.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    name.remove_prefix(2);
  }
  // Checked after the cuts, since they can produce these: "a/../" ends as "..", and "C:\" ends
  // empty. A NUL would end the name early in the system calls.
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) {
    return base::Fail(base::kInvalidArgument, "недопустимое имя файла");
  }
  return std::string(name);
}

base::Result<std::filesystem::path> SaveText(const std::filesystem::path& state_dir,
                                             std::string_view filename, std::string_view content) {
  QUOREL_ASSIGN_OR_RETURN(std::string name, SanitizeSaveName(filename));
  // Beneath the state folder: a linked exports folder gets no file.
  std::error_code ec;
  std::filesystem::create_directories(state_dir, ec);
  base::Result<std::filesystem::path> path =
      WriteNewFile(base::InStateFolder(ExportTextDir(state_dir)), name, content);
  // A full disk gets its own HTTP status and message instead of the general "save: " text.
  if (!path && path.error().Is(base::kNoSpace)) {
    return HTTPError(base::kNoSpaceStatus, base::NoSpaceMessage(name));
  }
  if (!path) return base::Error::WithCause("save: " + path.error().What(), path.error());
  return path;
}

nlohmann::json SaveFile(const std::filesystem::path& state_dir, std::string_view filename,
                        std::string_view data_base64) {
  // Checked before decoding, so a bad name costs no decoding work. The cleaned value is not passed
  // on; SaveText cleans the same input again.
  base::Result<std::string> name = SanitizeSaveName(filename);
  if (!name) return imgdecode::ErrResult(name.error().What());
  base::Result<std::string> bytes =
      imgdecode::DecodeBase64Limited(data_base64, imgdecode::kMaxDecodedBytes);
  if (!bytes) return imgdecode::ErrResult(bytes.error().What());
  return SaveFileBytes(state_dir, filename, *bytes);
}

nlohmann::json SaveFileBytes(const std::filesystem::path& state_dir, std::string_view filename,
                             std::string_view bytes) {
  base::Result<std::string> name = SanitizeSaveName(filename);
  if (!name) return imgdecode::ErrResult(name.error().What());
  // Repeated here for callers that bring raw bytes and skip the base64 step; a file of exactly the
  // limit passes.
  if (bytes.size() > imgdecode::kMaxDecodedBytes) {
    return imgdecode::ErrResult(
        fmt::format("файл больше лимита ({} МБ)", imgdecode::kMaxDecodedBytes / (1024 * 1024)));
  }
  base::Result<std::filesystem::path> path = SaveText(state_dir, filename, bytes);
  if (!path) return imgdecode::ErrResult(path.error().What());
  // The path may differ from the requested name, such as "report (2).pdf", so callers should show
  // this one.
  return nlohmann::json{{"ok", true}, {"path", path->string()}};
}

bool OpenableExtension(std::string_view extension) {
  for (std::string_view e : kOpenable) {
    if (e == extension) return true;
  }
  return false;
}

nlohmann::json OpenPath(const std::filesystem::path& state_dir, std::string_view path) {
  using imgdecode::ErrResult;
  // Used for the emptiness test alone; the path itself keeps its outer spaces, which may belong to
  // a file name.
  const std::string_view trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return ErrResult("path обязателен");
  std::error_code ec;
  // A relative path is resolved against the process's current folder, not the state folder.
  const std::filesystem::path abs =
      std::filesystem::absolute(std::filesystem::path(path), ec).lexically_normal();
  if (ec) return ErrResult("open: " + ec.message());
  const std::filesystem::path root = std::filesystem::absolute(state_dir, ec).lexically_normal();
  if (ec) return ErrResult("open: " + ec.message());
  constexpr std::string_view kOutside = "open: путь вне каталога воркспейса";
  // Decided by text before the file system is asked about the target, so a path outside gets the
  // same answer whether or not it exists.
  if (!Within(abs, root)) return ErrResult(kOutside);
  const std::filesystem::path real = std::filesystem::canonical(abs, ec);
  if (ec == std::errc::no_such_file_or_directory) return ErrResult("open: файл не найден");
  if (ec) return ErrResult("open: " + ec.message());
  // Links are followed: one planted in the folder must not lead elsewhere.
  const std::filesystem::path real_root = std::filesystem::canonical(root, ec);
  // Both sides must be resolved: a state folder that is itself reached through a link would
  // otherwise refuse its own files.
  if (ec || !Within(real, real_root)) return ErrResult(kOutside);
  const bool folder = std::filesystem::is_directory(real, ec);
  // Folders pass without an extension check. For files the resolved name counts, so a link "a.pdf"
  // to "run.sh" is judged as "sh".
  if (!folder && (!std::filesystem::is_regular_file(real, ec) ||
                  !OpenableExtension(imgdecode::FileExtension(real.filename().string())))) {
    return ErrResult("open: этот тип файла не открывается");
  }
  // The resolved path is absolute and starts with "/", so xdg-open cannot take it for an option.
  if (base::Result<> started = StartDetached({"xdg-open", real.string()}); !started) {
    return ErrResult("open: " + started.error().What());
  }
  // Says that xdg-open was started; whether it managed to open the document is not known here.
  return nlohmann::json{{"ok", true}};
}

}  // namespace quorel::app
