#include "internal/tools/files/go_syntax.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/text.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;

constexpr auto kGofmtTimeout = std::chrono::seconds(20);

std::optional<std::string> FindGofmt() {
  base::Result<std::string> found = base::LookPath("gofmt");
  if (!found) return std::nullopt;
  return *found;
}

// Runs gofmt -l over files; its standard error holds "file:line:col: msg"
// lines, all of them with `all_errors`, else the first ten per file. nullopt
// when gofmt is missing or did not run to its end.
std::optional<base::ProcessResult> RunGofmt(const base::Context& ctx,
                                            const std::vector<std::string>& files,
                                            bool all_errors) {
  std::optional<std::string> gofmt = FindGofmt();
  if (!gofmt) return std::nullopt;
  base::ProcessOptions options;
  options.argv = {*gofmt, "-l"};
  if (all_errors) options.argv.push_back("-e");
  for (const std::string& file : files) options.argv.push_back(file);
  options.stdout_cap = 0;
  options.stderr_cap = 1 << 20;
  options.timeout = kGofmtTimeout;
  base::Result<base::ProcessResult> run = base::RunProcess(ctx, options);
  if (!run || run->end != base::ProcessEnd::kExited) return std::nullopt;
  return std::move(*run);
}

// A folder of its own for one check, removed with everything in it.
class ScratchFolder {
 public:
  ScratchFolder() {
    const char* tmp = ::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quorel-gocheck-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

bool GoParserAvailable() { return FindGofmt().has_value(); }

std::optional<std::string> GoSyntaxError(const base::Context& ctx, std::string_view path,
                                         std::string_view src) {
  if (!GoParserAvailable()) return std::nullopt;
  // gofmt reads a named file, not standard input: on standard input it would
  // also accept fragments without a package clause.
  ScratchFolder scratch;
  if (scratch.path().empty()) return std::nullopt;
  std::string name = fs::path(std::string(path)).filename().string();
  if (name.empty() || name == "." || name == "..") name = "source.go";
  fs::path file = scratch.path() / name;
  if (!base::WriteFileAtomic(file, src, 0600)) return std::nullopt;
  std::optional<base::ProcessResult> run = RunGofmt(ctx, {file.string()}, true);
  if (!run || run->exit_code == 0) return std::nullopt;

  std::string_view report = run->err;
  std::string_view first = report.substr(0, report.find('\n'));
  std::string prefix = scratch.path().string() + "/";
  std::string line(first);
  if (line.starts_with(prefix)) line.erase(0, prefix.size());
  if (base::TrimSpace(line).empty()) return std::string("не разбирается парсером Go");
  return line;
}

std::optional<std::set<std::string>> GoFilesWithSyntaxErrors(
    const base::Context& ctx, const std::vector<std::string>& paths) {
  std::set<std::string> broken;
  if (paths.empty()) return broken;
  std::optional<base::ProcessResult> run = RunGofmt(ctx, paths, false);
  if (!run) return std::nullopt;
  if (run->exit_code == 0) return broken;
  std::string_view report = run->err;
  while (!report.empty()) {
    size_t end = report.find('\n');
    std::string_view line = report.substr(0, end);
    report = end == std::string_view::npos ? std::string_view() : report.substr(end + 1);
    // The longest file name the line starts with (a name may hold ':').
    const std::string* match = nullptr;
    for (const std::string& path : paths) {
      if (line.size() > path.size() && line.starts_with(path) && line[path.size()] == ':' &&
          (match == nullptr || path.size() > match->size())) {
        match = &path;
      }
    }
    if (match != nullptr) broken.insert(*match);
  }
  return broken;
}

}  // namespace quorel::tools
