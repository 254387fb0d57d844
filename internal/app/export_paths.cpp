/*
 * Cleans user-given folder and file names into ASCII path parts, shows paths through desktop
 * programs, and searches for a Python interpreter and the PDF module. The name functions all end
 * in Clean, with SanitizeStem cutting folders and a known extension first. Revealing tries D-Bus
 * and waits for its answer, then falls back to StartDetached, which does not wait. The module
 * functions build on one candidate list that is computed anew on each call, so a changed
 * environment variable takes effect at once.
 */
#include "internal/app/export_paths.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/app/http_error.h"
#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/textutil/title.h"

// Handed to posix_spawn, so a started program inherits our environment.
extern char** environ;

namespace quorel::app {
namespace {

// Plain range checks keep the locale out of it, and bytes from 0x80 up are refused. FileURI relies
// on the same set for what may stay unescaped.
bool Allowed(unsigned char c, bool slash) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || (slash && c == '/');
}

// Every character outside the allowed set becomes one "_", whatever its
// length in UTF-8; a byte that does not start a valid character counts alone.
std::string Clean(std::string_view s, bool slash) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (Allowed(c, slash)) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    out.push_back('_');
    // The lead byte tells how long the character should be; stray continuation bytes and 0xF8 and
    // above keep length 1.
    size_t len = 1;
    if (c >= 0xC0 && c < 0xE0) {
      len = 2;
    } else if (c >= 0xE0 && c < 0xF0) {
      len = 3;
    } else if (c >= 0xF0 && c < 0xF8) {
      len = 4;
    }
    // Counts the lead byte and the continuation bytes that really follow, without reading past the
    // end.
    size_t k = 1;
    while (k < len && i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80) {
      ++k;
    }
    // A complete character is skipped whole: C3 A9 gives one "_". A cut-off E2 82 at the end has k
    // = 2 but len = 3, so it advances by one and the 82 gets a "_" of its own.
    i += k == len ? len : 1;
  }
  return out;
}

// The cuts must come before Clean, which would turn the separators and the point into "_".
// "/home/u/report 2024.pdf" becomes "report 2024", then "report_2024"; just one extension goes, so
// "a.pdf.docx" gives "a_pdf".
std::string SanitizeStem(std::string_view name, std::string_view fallback) {
  const size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
  // Only an extension of ours goes: "scan.v2" keeps its tail.
  if (const size_t dot = name.rfind('.');
      dot != std::string_view::npos && textutil::KnownFileExtension(name.substr(dot + 1))) {
    name = name.substr(0, dot);
  }
  std::string out = Clean(name, false);
  return out.empty() ? std::string(fallback) : out;
}

// Folds "." and ".." by text alone, without resolving links. If the current folder cannot be read,
// the path comes back as given.
std::filesystem::path Absolute(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  return ec ? p : abs.lexically_normal();
}

// Empty when the link cannot be read, which makes PDFModuleCandidates skip the program's folders.
std::filesystem::path ProgramDir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

// An unset variable and an empty one look the same to callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Percent-encodes everything but unreserved characters and "/", so the URI
// holds no comma or quote that a D-Bus argument parser would split at.
std::string FileURI(const std::filesystem::path& abs) {
  std::string out = "file://";
  // The byte must be unsigned for the two-digit hex form: a space becomes "%20", and C3 A9 becomes
  // "%C3%A9".
  for (unsigned char c : abs.string()) {
    if (Allowed(c, true) || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool ShowItemsOverDBus(const std::filesystem::path& abs) {
  if (Env("DBUS_SESSION_BUS_ADDRESS").empty()) return false;
  base::ProcessOptions opts;
  // With --print-reply, dbus-send waits for the answer and exits non-zero on an error reply.
  // Without it, a missing file manager service would look like success.
  opts.argv = {"dbus-send",
               "--session",
               "--print-reply",
               "--reply-timeout=3000",
               "--dest=org.freedesktop.FileManager1",
               "/org/freedesktop/FileManager1",
               "org.freedesktop.FileManager1.ShowItems",
               "array:string:" + FileURI(abs),
               "string:"};
  // Longer than the 3000 ms reply timeout, so dbus-send can normally report a silent service
  // itself before it is stopped.
  opts.timeout = std::chrono::seconds(5);
  base::Result<base::ProcessResult> r = base::RunProcess(base::Context::Background(), opts);
  return r && r->end == base::ProcessEnd::kExited && r->exit_code == 0;
}

}  // namespace

// `argv` must hold at least the program name, as at(0) throws on an empty list. Success means the
// program was started, not that it did its work.
base::Result<> StartDetached(const std::vector<std::string>& argv) {
  base::Result<std::string> program = base::LookPath(argv.at(0));
  if (!program) return std::unexpected(program.error());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own has no controlling terminal, so Ctrl-C in ours does not reach the
  // program.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<char*> args;
  // The pointers borrow from `argv`, which outlives the spawn call; the list has to end with a
  // null pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program->c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    return base::Fail("start {}: {}", argv[0], std::generic_category().message(rc));
  }
  // The pid is captured by value because this function returns long before the child may end. An
  // interrupted wait is repeated.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::filesystem::path ExportTextDir(const std::filesystem::path& state_dir) {
  return state_dir / "exports";
}

std::filesystem::path OCRTextDir(const std::filesystem::path& state_dir) {
  return state_dir / "ocr";
}

std::string SanitizeExportDir(std::string_view dir) {
  std::string s(dir);
  std::replace(s.begin(), s.end(), '\\', '/');
  const size_t first = s.find_first_not_of('/');
  if (first == std::string::npos) return "";
  s = s.substr(first, s.find_last_not_of('/') - first + 1);
  // Points become "_" here, so "reports/2024/../q1" turns into "reports/2024/__/q1" and no segment
  // can climb upwards.
  const std::string cleaned = Clean(s, true);
  std::string out;
  size_t start = 0;
  // Splits at "/" and joins the non-empty segments again: "a//b" yields "a", "" and "b", hence
  // "a/b". A missing "/" is clamped to the end, and the next start then lies past it and ends the
  // loop.
  while (start <= cleaned.size()) {
    const size_t end = std::min(cleaned.find('/', start), cleaned.size());
    const std::string_view seg = std::string_view(cleaned).substr(start, end - start);
    if (!seg.empty() && seg != "..") {
      if (!out.empty()) out.push_back('/');
      out.append(seg);
    }
    start = end + 1;
  }
  return out;
}

std::string SanitizeExportName(std::string_view name) { return SanitizeStem(name, "export"); }

std::string SanitizeOCRName(std::string_view name) { return SanitizeStem(name, "ocr"); }

base::Result<> RevealInFileManager(const std::filesystem::path& path) {
  if (path.empty()) return base::Fail(base::kNotFound, "reveal: empty path");
  const std::filesystem::path abs = Absolute(path);
  std::error_code ec;
  // Follows links, so a link whose target is gone counts as not found.
  const std::filesystem::file_status st = std::filesystem::status(abs, ec);
  if (ec || !std::filesystem::exists(st)) {
    return base::Fail(base::kNotFound, "reveal {}: no such file or folder", abs.string());
  }
  if (ShowItemsOverDBus(abs)) return {};
  // xdg-open on a file would open the document itself, so its folder is passed instead.
  const std::filesystem::path folder = std::filesystem::is_directory(st) ? abs : abs.parent_path();
  return StartDetached({"xdg-open", folder.string()});
}

// The variable's value is returned unchecked, while the two fallback names must be found on the
// PATH.
std::string PythonCmd() {
  if (std::string env = Env("QUOREL_PDF_PYTHON"); !env.empty()) return env;
  for (const char* name : {"python3", "python"}) {
    if (base::Result<std::string> found = base::LookPath(name)) return *found;
  }
  return "";
}

std::filesystem::path DefaultPDFModule(std::string_view web_dir) {
  if (web_dir.empty()) return {};
  // "/srv/app/web" gives "/srv/app/pdf_module/pdf_module.py".
  return std::filesystem::path(web_dir).parent_path() / kPDFModuleRelPath;
}

std::vector<std::filesystem::path> PDFModuleCandidates(std::string_view explicit_path,
                                                       std::string_view web_dir) {
  std::vector<std::filesystem::path> out;
  // Comparing after Absolute makes "/a/./m.py" and "/a/m.py" one entry; the first spelling's
  // position is kept.
  auto add = [&out](const std::filesystem::path& p) {
    if (p.empty()) return;
    std::filesystem::path abs = Absolute(p);
    if (std::find(out.begin(), out.end(), abs) == out.end()) out.push_back(std::move(abs));
  };
  if (!explicit_path.empty()) add(explicit_path);
  if (std::string env = Env("QUOREL_PDF_MODULE"); !env.empty()) add(env);
  add(DefaultPDFModule(web_dir));
  std::filesystem::path dir = ProgramDir();
  // Level 0 is the program's own folder and levels 1 to 3 its parents. The root is its own parent,
  // so the walk must stop there.
  for (int level = 0; level < 4 && !dir.empty(); ++level) {
    add(dir / kPDFModuleRelPath);
    if (dir == dir.root_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return out;
}

std::filesystem::path ResolvePDFModule(std::string_view explicit_path, std::string_view web_dir) {
  const std::vector<std::filesystem::path> candidates = PDFModuleCandidates(explicit_path, web_dir);
  for (const std::filesystem::path& p : candidates) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec)) return p;
  }
  // No candidate is a file, yet the caller still gets a path it can name or try.
  if (!candidates.empty()) return candidates.front();
  return std::filesystem::path(kPDFModuleRelPath);
}

base::Error PDFModuleNotFoundError(std::string_view explicit_path, std::string_view web_dir) {
  const std::vector<std::filesystem::path> candidates = PDFModuleCandidates(explicit_path, web_dir);
  std::vector<std::string> listed;
  // Up to seven candidates can exist (explicit, variable, web folder, four program levels), so the
  // last may go unlisted.
  for (size_t i = 0; i < candidates.size() && i < kPDFModuleErrorPlaces; ++i) {
    listed.push_back(candidates[i].string());
  }
  return HTTPError(503,
                   fmt::format("pdf module not installed (searched: {})", fmt::join(listed, "; ")));
}

}  // namespace quorel::app
