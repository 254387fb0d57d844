/*
 * Builds a text map of a source tree in stages: decode the arguments, walk the folder for
 * candidate files, sort and trim them, drop Go files that fail the syntax check, then read the
 * signatures of the rest into a listing with byte budgets. One table of compiled patterns, keyed
 * by extension, decides which files are mapped and how the non-Go ones are read. Go files have an
 * empty entry there and go through a declaration reader instead. A file that cannot be read is
 * left out of the map, while a walk error or an ended context fails the whole call.
 */
#include "internal/tools/files/repo_map.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/tools/files/confine.h"
#include "internal/tools/files/go_decls.h"
#include "internal/tools/files/go_syntax.h"
#include "internal/tools/files/line_reader.h"
#include "internal/tools/files/tree_walk.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;

// The patterns see only this many bytes of a line, which bounds the matching work on very long
// lines; a parenthesis or brace beyond it is not found.
constexpr size_t kScanLinePrefix = 400;
// A longer line makes the reader fail, which ends the scan of that file with an error.
constexpr size_t kScanMaxLine = 1 << 20;
constexpr size_t kMaxPatternParams = 50;

// Compared exactly with one folder name, so "build" is skipped at any level while "Build" is
// walked. Keep the array size equal to the number of names, or the unfilled ones become empty
// names.
constexpr std::array<std::string_view, 27> kIgnoreDirs = {
    ".git",          ".hg",      ".svn",
    "node_modules",  "vendor",   "dist",
    "build",         "out",      "target",
    "bin",           "obj",      "__pycache__",
    ".venv",         "venv",     ".idea",
    ".vscode",       ".cache",   ".next",
    ".turbo",        "coverage", "logs",
    "tmp",           ".gradle",  ".mypy_cache",
    ".pytest_cache", ".quorel",  "test-screenshots"};

// The function patterns are loose enough to take "else if (x) {" for a function "if" returning
// "else", so a match with one of these names is thrown away.
constexpr std::array<std::string_view, 14> kCtrlNames = {
    "if",   "for", "while", "switch", "return", "catch",  "do",
    "else", "try", "new",   "delete", "sizeof", "typeof", "instanceof"};

enum class SigKind { kFn, kType };

// Group 1 of each pattern is the name. Group 2, where there is one, holds the parameters of a kFn;
// for a kType it is ignored, like the bases of a Python class.
struct Pattern {
  std::unique_ptr<RE2> re;
  SigKind kind;
};

using PatternTable = std::map<std::string, std::vector<Pattern>, std::less<>>;

const PatternTable& Patterns() {
  // Built once, on the first call, under the language's lock for static locals, and never freed,
  // so it stays usable while the program exits.
  static const PatternTable* table = [] {
    auto* t = new PatternTable();
    RE2::Options options;
    options.set_log_errors(false);
    auto make = [&](std::string_view re, SigKind kind) {
      auto compiled = std::make_unique<RE2>(re2::StringPiece(re.data(), re.size()), options);
      return Pattern{std::move(compiled), kind};
    };
    // Each extension gets its own compiled copies, in the order given here, which is also the
    // order in which they are tried on a line.
    auto add = [&](std::initializer_list<std::string_view> exts,
                   std::initializer_list<std::pair<std::string_view, SigKind>> patterns) {
      for (std::string_view ext : exts) {
        // The lookup creates the entry even when no patterns follow; that is what makes ".go" a
        // mapped extension.
        std::vector<Pattern>& list = (*t)[std::string(ext)];
        for (const auto& [re, kind] : patterns) list.push_back(make(re, kind));
      }
    };
    using enum SigKind;
    add({".go"}, {});
    // The arrow pattern also accepts "x => x", where group 2 takes no part, so "const g = x => x"
    // is listed as "g()".
    add({".js", ".jsx", ".mjs", ".cjs", ".ts", ".tsx", ".mts"},
        {{R"(^\s*(?:export\s+)?(?:default\s+)?(?:async\s+)?function\s*(?:\*\s*)?([A-Za-z_$][\w$]*)\s*\(([^)]*)\))",
          kFn},
         {R"(^\s*(?:export\s+)?(?:const|let|var)\s+([A-Za-z_$][\w$]*)\s*=\s*(?:async\s*)?(?:\(([^)]*)\)|[A-Za-z_$][\w$]*)\s*=>)",
          kFn},
         {R"(^\s*(?:export\s+)?(?:default\s+)?(?:abstract\s+)?class\s+([A-Za-z_$][\w$]*)(?:\s+extends\s+[\w.$<>,]+)?(?:\s+implements\s+[\w.$<>,]+)?)",
          kType},
         {R"(^\s*(?:export\s+)?interface\s+([A-Za-z_$][\w$]*))", kType}});
    add({".py"}, {{R"(^\s*(?:async\s+)?def\s+([A-Za-z_]\w*)\s*\(([^)]*)\))", kFn},
                  {R"(^\s*class\s+([A-Za-z_]\w*)(?:\(([^)]*)\))?\s*:)", kType}});
    // The parameters may hold closing parentheses, as in "@A(1) int x", but no semicolon.
    add({".java"},
        {{R"(^\s*(?:(?:public|private|protected|static|final|abstract|synchronized|native|default|strictfp)\s+)*[\w.<>\[\],?]+\s+([A-Za-z_]\w*)\s*\(([^;]*)\)\s*(?:throws[\s\w.,]+)?\s*\{)",
          kFn},
         {R"(^\s*(?:public|protected|private)\s+([A-Z][A-Za-z0-9_]*)\s*\(([^;]*)\)\s*\{)", kFn},
         {R"(^\s*(?:(?:public|private|protected|static|final|abstract|sealed|non-sealed)\s+)*(?:class|interface|enum|record|@interface)\s+([A-Za-z_]\w*))",
          kType}});
    // The opening brace must be on the same line, so prototypes and calls that end in a semicolon
    // are not taken for functions.
    add({".c", ".h", ".cc", ".cpp", ".cxx", ".hpp"},
        {{R"(^\s*(?:static\s+|inline\s+|virtual\s+|const\s+|extern\s+|template<[^>]*>\s+)*[\w:<>\*&\s]+?\s+([A-Za-z_]\w*)\s*\(([^)]*)\)\s*(?:const|override|final|noexcept|throw\s*\([^)]*\))?\s*\{)",
          kFn},
         {R"(^\s*(?:(?:typedef\s+)?(?:class|struct|enum|union)\s+([A-Za-z_]\w*)))", kType}});
    add({".cs"},
        {{R"(^\s*(?:(?:public|private|protected|internal|static|virtual|override|abstract|async|readonly|sealed|new|extern)\s+)*[\w.<>\[\],?]+\s+([A-Za-z_]\w*)\s*\(([^)]*)\)\s*(?:where\s+[\w<>,\s:]+)?\s*\{)",
          kFn},
         {R"(^\s*(?:(?:public|private|protected|internal|static|abstract|sealed|partial)\s+)*(?:class|interface|struct|enum|record)\s+([A-Za-z_]\w*))",
          kType}});
    add({".rs"},
        {{R"(^\s*(?:pub\s+)?(?:async\s+)?(?:unsafe\s+)?fn\s+([A-Za-z_]\w*)\s*\(([^)]*)\))", kFn},
         {R"(^\s*(?:pub\s+)?(?:struct|enum|trait)\s+([A-Za-z_]\w*))", kType}});
    // "self." stays outside the name and the parameter list may be missing, so "def self.load"
    // gives "load()".
    add({".rb"}, {{R"(^\s*def\s+(?:self\.)?([A-Za-z_]\w*(?:[!?])?)\s*(?:\(([^)]*)\))?)", kFn},
                  {R"(^\s*class\s+([A-Za-z_:]\w*))", kType}});
    add({".php"},
        {{R"(^\s*(?:(?:public|private|protected|static)\s+)*function\s+([A-Za-z_]\w*)\s*\(([^)]*)\))",
          kFn},
         {R"(^\s*(?:abstract\s+|final\s+)?class\s+([A-Za-z_]\w*))", kType}});
    add({".swift"},
        {{R"(^\s*(?:(?:public|private|internal|fileprivate|open|static|final|class|override|mutating|nonmutating)\s+)*func\s+([A-Za-z_]\w*)\s*\(([^)]*)\))",
          kFn},
         {R"(^\s*(?:(?:public|private|internal|fileprivate|open|final)\s+)*class\s+([A-Za-z_]\w*))",
          kType}});
    add({".kt", ".kts"},
        {{R"(^\s*(?:(?:override|suspend|private|public|protected|internal|inline|infix|tailrec|operator)\s+)*fun\s+([A-Za-z_]\w*)\s*\(([^)]*)\))",
          kFn},
         {R"(^\s*(?:(?:private|public|protected|internal|abstract|final|open|data|sealed)\s+)*class\s+([A-Za-z_]\w*))",
          kType}});
    add({".sh", ".bash"}, {{R"(^\s*(?:function\s+)?([A-Za-z_]\w*)\s*\(\s*\)\s*\{)", kFn}});
    return t;
  }();
  return *table;
}

bool Ignored(std::string_view name) {
  return std::find(kIgnoreDirs.begin(), kIgnoreDirs.end(), name) != kIgnoreDirs.end();
}

// The dot is kept, as in the table's keys: "App.TS" gives ".ts" and "a.tar.gz" gives ".gz".
std::string ExtensionOf(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::ToLowerAscii(name.substr(dot));
}

struct FileRef {
  std::string path;  // the file to read (a link's confined target)
  std::string rel;
  std::string ext;
};

// Adds one signature line under the two budgets; false once one is spent.
class Listing {
 public:
  // Headings and the blank lines between files count toward neither budget.
  void BeginFile(std::string_view rel) {
    if (files_ > 0) text_ += '\n';
    ++files_;
    text_.append(rel).append(":\n");
    file_bytes_ = 0;
  }
  bool Add(std::string_view signature) {
    size_t line = signature.size() + 3;  // two spaces and the line feed
    // Checked before anything is written, so a line goes in whole or not at all. With 192 bytes
    // used in a file, a 29-byte signature needs 32 more, and 224 is over 200.
    if (file_bytes_ + line > kRepoMapMaxFileLen || total_ + line > kRepoMapMaxTotal) return false;
    text_.append("  ").append(signature) += '\n';
    file_bytes_ += line;
    total_ += line;
    return true;
  }
  // True only at the exact limit. At 5979 of 6000 bytes the listing is not full although a 33-byte
  // line no longer fits, so later files still add their headings.
  bool Full() const { return total_ == kRepoMapMaxTotal; }
  bool Empty() const { return total_ == 0; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  size_t files_ = 0;
  size_t file_bytes_ = 0;
  size_t total_ = 0;
};

}  // namespace

bool IsTestFile(std::string_view name) {
  // Tested before the name is lowered, so "Foo_TEST.go" is no test file while "Foo_TEST.py" is
  // one.
  if (name.ends_with("_test.go")) return true;
  std::string lowered = base::ToLowerAscii(name);
  return lowered.ends_with("_test.py") || lowered.starts_with("test_") ||
         lowered.find(".test.") != std::string::npos || lowered.find(".spec.") != std::string::npos;
}

bool RepoMapExtension(std::string_view ext) { return Patterns().contains(ext); }

std::vector<std::string> GoFileSignatures(std::string_view src) {
  std::optional<std::vector<std::string>> signatures = GoDeclarationSignatures(src);
  return signatures ? std::move(*signatures) : std::vector<std::string>();
}

ScanResult ScanSignatures(std::string_view ext, const std::string& path) {
  ScanResult result;
  auto found = Patterns().find(ext);
  if (found == Patterns().end() || found->second.empty()) return result;
  const std::vector<Pattern>& patterns = found->second;

  base::Result<FileHandle> file = OpenForReading(path);
  if (!file) {
    result.error = file.error();
    return result;
  }
  LineReader reader(file->fd(), kScanMaxLine);
  // Repeats are judged by the finished signature, so overloads with different parameters both
  // stay.
  std::set<std::string> seen;
  while (true) {
    base::Result<std::optional<std::string_view>> line = reader.Next();
    if (!line) {
      result.error = line.error();
      return result;
    }
    if (!line->has_value()) return result;
    // This view, and the groups and name taken from it, point into the reader's buffer, which is
    // valid only until the next call of Next(); the signature must therefore be a string of its
    // own.
    std::string_view text = (*line)->substr(0, kScanLinePrefix);
    re2::StringPiece input(text.data(), text.size());
    for (const Pattern& pattern : patterns) {
      std::array<re2::StringPiece, 3> groups;
      // Entry 0 is the whole match. The shell pattern has one group, so its count is 2 and the
      // parameters stay empty.
      int count = std::min(pattern.re->NumberOfCapturingGroups() + 1, 3);
      if (!pattern.re->Match(input, 0, input.size(), RE2::UNANCHORED, groups.data(), count)) {
        continue;
      }
      std::string_view name = base::TrimSpace(std::string_view(groups[1].data(), groups[1].size()));
      if (name.empty() ||
          std::find(kCtrlNames.begin(), kCtrlNames.end(), name) != kCtrlNames.end()) {
        // Gives up the line instead of trying the next pattern, so a later one cannot pick up the
        // same control statement.
        break;
      }
      std::string signature;
      if (pattern.kind == SigKind::kFn) {
        std::string params;
        // RE2 leaves the data pointer null for a group that took no part in the match.
        if (count > 2 && groups[2].data() != nullptr) {
          params = base::TrimSpace(std::string_view(groups[2].data(), groups[2].size()));
        }
        if (params.size() > kMaxPatternParams) {
          params.resize(kMaxPatternParams);
          params += "…";
        }
        signature = fmt::format("{}({})", name, params);
      } else {
        signature = fmt::format("type {}", name);
      }
      if (seen.insert(signature).second) result.signatures.push_back(std::move(signature));
      break;
    }
  }
}

base::Result<std::vector<std::string>> FileSignatures(const std::string& path,
                                                      std::string_view ext) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_size > kRepoMapMaxFileSize) {
    return std::vector<std::string>();
  }
  if (ext == ".go") {
    QUOREL_ASSIGN_OR_RETURN(std::string src, base::ReadFile(path, kRepoMapMaxFileSize));
    return GoFileSignatures(src);
  }
  ScanResult scan = ScanSignatures(ext, path);
  // Signatures found before the error are dropped here, so the map shows a file's scan in full or
  // not at all.
  if (scan.error) return *scan.error;
  return std::move(scan.signatures);
}

base::Result<std::string> RepoMapTool(const base::Context& ctx, std::string_view args) {
  QUOREL_ASSIGN_OR_RETURN(base::ArgsDecoder decoder, base::ArgsDecoder::Parse(args));
  std::string path_arg;
  int64_t depth = 0;
  bool include_tests = false;
  QUOREL_RETURN_IF_ERROR(decoder.Get("path", path_arg));
  QUOREL_RETURN_IF_ERROR(decoder.Get("depth", depth));
  QUOREL_RETURN_IF_ERROR(decoder.Get("include_tests", include_tests));

  if (path_arg.empty() && WorkspaceFromContext(ctx).empty()) {
    return base::Fail("repo_map: workspace not configured");
  }
  QUOREL_ASSIGN_OR_RETURN(fs::path root, RequireWorkspace(ctx, path_arg));
  // Links are confined to the whole workspace, not to the folder being mapped, so a link below
  // "web" may lead to another folder of the workspace.
  const std::string workspace = RequireWorkspace(ctx, "").value_or(fs::path()).string();
  if (depth <= 0) depth = kRepoMapDefaultDepth;

  std::vector<FileRef> candidates;
  std::optional<base::Error> walk_error;
  auto visit = [&](const WalkEntry& entry) {
    if (entry.is_dir) {
      // Depth limits folders, not files: with depth 1, files in the starting folder and in its
      // direct subfolders are seen.
      if (Ignored(entry.name) || entry.depth > depth) return WalkAction::kSkipDir;
      return WalkAction::kContinue;
    }
    std::string ext = ExtensionOf(entry.name);
    if (!RepoMapExtension(ext) || (!include_tests && IsTestFile(entry.name))) {
      return WalkAction::kContinue;
    }
    std::string target = entry.path;
    if (entry.is_symlink) {
      base::Result<fs::path> confined = ConfinePath(workspace, entry.path);
      // A link that cannot be confined is passed over without an error. One that can is read at
      // its target but listed under its own path.
      if (!confined) return WalkAction::kContinue;
      target = confined->string();
    }
    if (candidates.size() >= kRepoMapMaxCandidates) return WalkAction::kStop;
    candidates.push_back({std::move(target), entry.rel, std::move(ext)});
    return WalkAction::kContinue;
  };
  auto on_error = [&](const WalkEntry& entry, const base::Error& error) {
    // An entry that disappears during the walk is passed over; other errors stop the walk and fail
    // the call.
    if (error.Is(base::kNotFound)) return WalkAction::kSkipDir;
    walk_error = base::MakeError("{}: {}", entry.path, error.What());
    return WalkAction::kStop;
  };
  WalkTree(ctx, root.string(), visit, on_error);
  if (walk_error) {
    return base::Error::WithCause("repo_map walk: " + walk_error->What(), *walk_error);
  }
  QUOREL_RETURN_IF_ERROR(ctx.Err());

  // Up to 180 candidates arrive in walk order, and sorting before the cut keeps the 60 with the
  // lowest paths among them.
  std::sort(candidates.begin(), candidates.end(),
            [](const FileRef& a, const FileRef& b) { return a.rel < b.rel; });
  if (candidates.size() > kRepoMapMaxFiles) candidates.resize(kRepoMapMaxFiles);

  // Go files that do not parse are left out; one gofmt run checks them all.
  std::vector<std::string> go_files;
  for (const FileRef& file : candidates) {
    if (file.ext == ".go") go_files.push_back(file.path);
  }
  std::set<std::string> broken_go;
  if (!go_files.empty()) {
    // When the check gives no result, broken_go stays empty and the Go files all go on to
    // FileSignatures, which lists nothing for source it cannot read as Go.
    if (std::optional<std::set<std::string>> broken = GoFilesWithSyntaxErrors(ctx, go_files)) {
      broken_go = std::move(*broken);
    }
  }

  Listing listing;
  for (const FileRef& file : candidates) {
    if (file.ext == ".go" && broken_go.contains(file.path)) continue;
    base::Result<std::vector<std::string>> signatures = FileSignatures(file.path, file.ext);
    if (!signatures || signatures->empty()) continue;
    listing.BeginFile(file.rel);
    for (const std::string& signature : *signatures) {
      // The first signature that does not fit ends the file, even if a shorter one follows.
      if (!listing.Add(signature)) break;
    }
    if (listing.Full()) break;
  }
  // Judged by signature bytes, so a listing that holds only headings also gives this message.
  if (listing.Empty()) return std::string("No code symbols found (empty or not a source tree).");
  return "```\n" + listing.text() + "```";
}

}  // namespace quorel::tools
