#include "internal/docedit/docx_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "internal/base/errno_error.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/temp_file.h"
#include "internal/base/text.h"
#include "internal/docedit/fidelity.h"
#include "internal/docedit/live_save.h"
#include "internal/textutil/title.h"

namespace quorel::docedit {
namespace {

namespace fs = std::filesystem;

constexpr size_t kStemMax = 64;
constexpr int kMaxSuffix = 1000;

std::string_view WithoutExtension(std::string_view name) {
  const size_t sep = name.find_last_of("/\\");
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return name;
  if (sep != std::string_view::npos && dot < sep) return name;
  if (!textutil::KnownFileExtension(name.substr(dot + 1))) return name;
  return name.substr(0, dot);
}

std::string AsciiStem(std::string_view stem) {
  if (const size_t sep = stem.find_last_of("/\\"); sep != std::string_view::npos)
    stem.remove_prefix(sep + 1);
  std::string out;
  for (char c : stem) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    out += keep ? c : '_';
  }
  return out.empty() ? std::string("export") : out;
}

std::string SysError(const fs::path& path, int err) {
  return fmt::format("write {}: {}", path.string(), std::strerror(err));
}

// A failed write of the file `name` in `dir`: a full disk is said as such,
// naming the file alone.
base::Error WriteError(const fs::path& dir, const std::string& name, int err) {
  if (err == ENOSPC || err == EDQUOT) {
    return DocxHttpError(base::kNoSpaceStatus, base::NoSpaceMessage(name));
  }
  return DocxHttpError(500, SysError(dir / name, err));
}

// The name with "-n" before its extension.
std::string Numbered(const std::string& name, int n) {
  if (n <= 1) return name;
  const size_t dot = name.rfind('.');
  return fmt::format("{}-{}{}", name.substr(0, dot), n, name.substr(dot));
}

// Places the synced temporary file `tmp` of the folder `dir` under `target`
// unless that name is taken (a link planted there takes it): a hard link
// where the file system has them, else a rename that refuses to replace.
// EEXIST when the name is taken.
int PlaceNoReplace(int dir, const std::string& tmp, const std::string& target) {
  if (::linkat(dir, tmp.c_str(), dir, target.c_str(), 0) == 0) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
#ifdef SYS_renameat2
  if (::syscall(SYS_renameat2, dir, tmp.c_str(), dir, target.c_str(), 1 /*NOREPLACE*/) == 0) {
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
#endif
  // Neither is offered: the name is claimed first, then replaced.
  const int fd =
      ::openat(dir, target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  ::close(fd);
  if (::renameat(dir, tmp.c_str(), dir, target.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir, target.c_str(), 0);
    return err;
  }
  return 0;
}

// Writes `data` as a new file in `dir`: a temporary file, synced, then given
// the first free name among `name`, `name-2`, …. Returns the name used. The
// folder is opened beneath its parent (the state folder), never through a
// link.
base::Result<std::string> WriteNewFile(const fs::path& dir, const std::string& name,
                                       std::string_view data) {
  base::Result<base::UniqueFd> folder =
      base::OpenFile(base::InStateFolder(dir), O_RDONLY | O_DIRECTORY);
  if (!folder) return DocxHttpError(500, folder.error().What());
  const int dfd = folder->get();
  // What a killed save left in this folder goes first.
  base::SweepTempFiles(dfd);
  base::Result<base::TempFile> created = base::CreateTempFile(dfd, name, 0600);
  if (!created) return WriteError(dir, name, base::ErrnoOf(created.error()));
  base::TempFile temp = std::move(*created);
  auto fail = [&](int err) {
    ::unlinkat(dfd, temp.name.c_str(), 0);
    return WriteError(dir, name, err);
  };
  const int fd = temp.fd.get();
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) return fail(errno);
  // The file stays open (and locked against sweeps) until it has its name.
  for (int n = 1; n <= kMaxSuffix; ++n) {
    const std::string candidate = Numbered(name, n);
    const int err = PlaceNoReplace(dfd, temp.name, candidate);
    if (err == EEXIST) continue;
    if (err != 0) return fail(err);
    ::fsync(dfd);
    return candidate;
  }
  return fail(EEXIST);
}

}  // namespace

std::string DocxSaveResult::Json() const {
  base::JsonWriter w;
  w.BeginObject()
      .Field("url", url)
      .Field("path", path.string())
      .Field("name", name)
      .Field("size", size)
      .Key("report")
      .BeginObject();
  auto ids = [&](std::string_view key, const std::vector<int64_t>& list) {
    w.Key(key);
    if (list.empty()) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (int64_t id : list) w.Int(id);
    w.EndArray();
  };
  ids("changed", report.changed);
  ids("gear2", report.gear2);
  w.Key("noChange").Bool(report.no_change).EndObject().Key("warnings").BeginArray();
  for (const std::string& s : warnings) w.String(s);
  w.EndArray().EndObject();
  return w.Take();
}

fs::path DocxExportDir(const fs::path& state_dir) {
  if (const char* env = std::getenv("QUOREL_DOCX_EXPORT_DIR")) {
    std::string_view dir = base::TrimSpace(env);
    if (!dir.empty()) return fs::path(std::string(dir));
  }
  return state_dir / "exports";
}

std::string DocxExportName(std::string_view title, std::string_view name, base::WallTime now) {
  const std::string_view stored = WithoutExtension(name);
  std::string stem = textutil::SanitizeTitle(textutil::WithoutFileExtension(title), kStemMax);
  if (stem.empty()) stem = textutil::SanitizeTitle(stored, kStemMax);
  if (stem.empty()) stem = AsciiStem(stored);
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{}.docx", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, stem);
}

base::Result<DocxSaveResult> SaveDocxSession(DocxSessions& sessions, std::string_view id,
                                             std::string_view html, std::string_view title,
                                             const fs::path& export_dir, base::WallTime now) {
  auto session = sessions.Load(id);
  if (!session) return DocxHttpError(404, "docx session not found");
  auto pkg = LoadDocxFidelity(session->data);
  if (!pkg) {
    if (FindSpliceError(pkg.error()) != nullptr) return MapSpliceErr(pkg.error());
    return DocxHttpError(400, "invalid docx: " + pkg.error().What());
  }
  DocxSaveResult out;
  auto warnings = CheckPackageRefusals(&*pkg);
  if (!warnings) return MapSpliceErr(warnings.error());
  out.warnings = std::move(*warnings);
  auto docx = LiveSave(&*pkg, html, LiveSaveOptions{}, out.report);
  if (!docx) return MapSpliceErr(docx.error());

  std::error_code ec;
  fs::create_directories(export_dir.parent_path(), ec);
  if (base::Result<> made = base::MakeFolders(base::InStateFolder(export_dir)); !made) {
    return DocxHttpError(500, made.error().What());
  }
  // A save without a change gives the file back as it came, byte for byte.
  const std::string& bytes = out.report.no_change ? session->data : *docx;
  QUOREL_ASSIGN_OR_RETURN(
      out.name, WriteNewFile(export_dir, DocxExportName(title, session->meta.name, now), bytes));
  out.path = export_dir / out.name;
  out.url = "/api/export-file/" + out.name;
  out.size = static_cast<int64_t>(bytes.size());
  return out;
}

}  // namespace quorel::docedit
