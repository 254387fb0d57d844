#include "internal/tools/files/file_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "internal/base/beneath.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/permissions/permissions.h"
#include "internal/tools/files/atomic_write.h"
#include "internal/tools/files/binary_file.h"
#include "internal/tools/files/confine.h"
#include "internal/tools/files/line_diff.h"
#include "internal/tools/files/line_reader.h"
#include "internal/tools/shell/sandbox.h"
#include "internal/tools/tool_text.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;

constexpr int kOutlineHead = 30;
constexpr int kOutlineTail = 20;
// Largest file whose old content write keeps for its diff.
constexpr size_t kDiffSourceMax = 64 * 1024 * 1024;

base::Error WrapError(std::string text, const base::Error& cause) {
  return base::Error::WithCause(std::move(text) + cause.What(), cause);
}

bool IsSignatureLine(std::string_view trimmed) {
  static constexpr std::array<std::string_view, 5> kPrefixes = {"func ", "type ", "const ", "var ",
                                                                "package "};
  return std::any_of(kPrefixes.begin(), kPrefixes.end(),
                     [&](std::string_view p) { return trimmed.starts_with(p); });
}

// The pieces of a large file's outline, gathered while its lines stream by.
class OutlineBuilder {
 public:
  void Add(int number, std::string_view line) {
    if (number <= kOutlineHead) head_.emplace_back(line);
    std::string_view trimmed = base::TrimSpace(line);
    if (IsSignatureLine(trimmed)) signatures_.push_back(fmt::format("{}: {}", number, trimmed));
    tail_.emplace_back(line);
    if (tail_.size() > kOutlineTail) tail_.pop_front();
    total_ = number;
  }

  std::string Build() const {
    std::string out = fmt::format("Файл: {} строк.\n\nНачало файла:\n```\n", total_);
    for (const std::string& line : head_) out.append(line) += '\n';
    out += "```\n\nСигнатуры (func/type/const/var/package):\n```\n";
    for (const std::string& line : signatures_) out.append(line) += '\n';
    out += "```\n\nКонец файла:\n```\n";
    for (const std::string& line : tail_) out.append(line) += '\n';
    out += "```\n\n[Файл большой. Читайте нужный участок: read path=\"...\" offset=100 limit=50]\n";
    return out;
  }

 private:
  int total_ = 0;
  std::vector<std::string> head_;
  std::vector<std::string> signatures_;
  std::deque<std::string> tail_;
};

std::string ErrnoText(int err) { return std::strerror(err); }

// The next line of a text, or nothing at its end; `next` reads the lines.
using NextLine = std::function<base::Result<std::optional<std::string_view>>()>;

// A line as read shows it: its text, or, for a line that holds binary data,
// nothing but where it is.
struct ShownLine {
  std::string_view text;
  bool binary = false;
  int64_t at = -1;       // a binary line's offset in the file in bytes; below 0 when not known
  bool nul = false;      // a binary line holds a NUL byte
  bool escaped = false;  // the text shows bytes escaped
};

// The lines of a text as read shows them: bytes that are not text escaped
// (EscapeNonText), and lines that hold binary data (IsBinaryLine) marked, so
// that they are counted but never shown.
class TextLines {
 public:
  // `line_start` gives the file offset of the line `next` gave last; absent
  // for a text that is no file's bytes.
  TextLines(NextLine next, std::function<int64_t()> line_start)
      : next_(std::move(next)), line_start_(std::move(line_start)) {}

  base::Result<std::optional<ShownLine>> Next() {
    QUOREL_ASSIGN_OR_RETURN(std::optional<std::string_view> line, next_());
    if (!line.has_value()) return std::optional<ShownLine>();
    if (IsBinaryLine(*line)) {
      return ShownLine{.binary = true,
                       .at = line_start_ ? line_start_() : -1,
                       .nul = line->find('\0') != std::string_view::npos};
    }
    std::optional<std::string> escaped = EscapeNonText(*line);
    if (!escaped.has_value()) return ShownLine{.text = *line};
    shown_ = std::move(*escaped);
    return ShownLine{.text = shown_, .escaped = true};
  }

 private:
  NextLine next_;
  std::function<int64_t()> line_start_;
  std::string shown_;
};

// What read shows of a text given line by line: the whole text in a fence
// (cut at kMaxFileRead), the outline of a long one, or the range from
// `offset` (1-based; 0 for none) of `limit` lines. Lines that hold binary
// data are counted like any other but never shown: the text shown ends
// before the first one (the whole text, or the range), the outline leaves
// them out, and a range after them shows the text there. The notes after it
// say what was escaped or left out.
base::Result<std::string> ShowText(TextLines& lines, std::string_view path, int64_t offset,
                                   int64_t limit) {
  // Only what the answer shows is kept: the head of the text for a
  // whole-file read (it is cut at kMaxFileRead anyway) and the outline's
  // pieces, or the requested range.
  const bool ranged = offset > 0;
  const int64_t span = limit > 0 ? limit : kReadDefaultLimit;
  const int64_t range_last = span > INT64_MAX - offset ? INT64_MAX : offset + span - 1;
  std::string whole;
  OutlineBuilder outline;
  std::vector<std::string> range;
  // The first line that holds binary data, and the one where the text shown
  // stops (with the first text line after it once there is one).
  std::optional<BinaryLine> first_binary;
  std::optional<BinaryLine> stop;
  bool escaped = false;          // a line shown has bytes escaped
  bool outline_escaped = false;  // a line the outline may show has
  int count = 0;
  while (count < kReadMaxLines) {
    QUOREL_ASSIGN_OR_RETURN(std::optional<ShownLine> line, lines.Next());
    if (!line.has_value()) break;
    ++count;
    if (line->binary) {
      const BinaryLine here{.line = count, .at = line->at, .nul = line->nul};
      if (!first_binary) first_binary = here;
      const bool in_shown = ranged ? count >= offset && count <= range_last : true;
      if (!stop && in_shown) stop = here;
      continue;
    }
    if (stop && stop->resume == 0) stop->resume = count;
    std::string_view text = line->text;
    if (ranged) {
      if (!stop && count >= offset && count <= range_last) {
        range.emplace_back(text);
        escaped = escaped || line->escaped;
      }
      continue;
    }
    if (!stop && whole.size() <= kMaxFileRead) {
      if (count > 1) whole += '\n';
      // One byte past the limit is enough to know the text gets cut.
      size_t room = kMaxFileRead + 1 - std::min(whole.size(), kMaxFileRead + 1);
      whole.append(text.substr(0, room));
      escaped = escaped || line->escaped;
    }
    outline.Add(count, text);
    outline_escaped = outline_escaped || line->escaped;
  }

  std::string notes;
  const bool outlined = !ranged && count > kReadOutlineThreshold;
  if (outlined ? outline_escaped : escaped) notes.append("\n").append(kEscapedNote);
  if (stop && !outlined) {
    stop->lines = count;
    notes.append("\n").append(BinaryTailNote(path, *stop));
  } else if (first_binary) {
    notes.append("\n").append(BinaryLinesNote(path, *first_binary));
  }

  if (!ranged) {
    if (outlined) return outline.Build() + notes;
    if (whole.size() > kMaxFileRead) {
      // At a character's start: a cut character would be bytes that are not text.
      whole.resize(base::CutUtf8(whole, kMaxFileRead).size());
      whole += "\n[... truncated ...]";
    }
    return FencedBlock(whole) + notes;
  }
  if (offset > count) {
    return fmt::format("[File has {} lines — offset {} beyond end]", count, offset) + notes;
  }
  // The range starts on a binary line: there is no text to show.
  if (range.empty() && stop && stop->line == offset) return notes.substr(1);
  const int64_t last = offset + static_cast<int64_t>(range.size()) - 1;
  std::string body;
  for (size_t i = 0; i < range.size(); ++i) {
    if (i > 0) body += '\n';
    body += range[i];
  }
  return fmt::format("{}\n[Lines {}-{} of {}]", FencedBlock(body), offset, last, count) + notes;
}

// The lines of a text held in memory.
NextLine LinesOf(const std::string& text) {
  return [&text, at = size_t{0}]() mutable -> base::Result<std::optional<std::string_view>> {
    if (at >= text.size()) return std::optional<std::string_view>();
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    return std::optional<std::string_view>(line);
  };
}

bool IsDenial(const base::Error& error) { return FindPathDenied(error) != nullptr; }

bool HasStateComponent(const fs::path& relative) {
  for (const fs::path& part : relative) {
    std::string lowered = base::ToLowerAscii(part.string());
    if (lowered == ".quorel" || lowered == ".git") return true;
  }
  return false;
}

// A folder moved out of the state folder (or a repository's .git) and back in
// again would carry files the tools may not write: hook, MCP and cron
// configurations, git's config and hooks. Folder moves that touch either are
// refused; single files are checked by confinement at both ends.
base::Result<> CheckFolderMove(const base::Context& ctx, const fs::path& src, const fs::path& dst) {
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Ok();
  QUOREL_ASSIGN_OR_RETURN(fs::path workspace, RequireWorkspace(ctx, ""));
  for (const fs::path* end : {&src, &dst}) {
    if (HasStateComponent(end->lexically_relative(workspace))) {
      std::string message = fmt::format(
          "path {} is a folder move into or out of .quorel or .git — moving it via tools is "
          "denied",
          base::Quote(end->string()));
      return NewPathDenied(kReasonSensitivePath, end->string(), workspace.string(),
                           std::move(message));
    }
  }
  return base::Ok();
}

// Plan mode lets the model write the plan file, compared as text by the
// permission step: reached through a link (.quorel/plan.md -> ../src/x.c, or
// a linked .quorel) the write would land elsewhere, so in plan mode the path
// must name the file itself.
base::Result<> CheckPlanModeWrite(const base::Context& ctx, std::string_view path_arg,
                                  const ConfinedPath& confined) {
  const CommandGrant* grant = CommandGrantFromContext(ctx);
  if (grant == nullptr || grant->mode != permissions::kModePlan) return base::Ok();
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  fs::path workspace = fs::path(WorkspaceFromContext(ctx));
  if (!workspace.is_absolute()) workspace = cwd / workspace;
  workspace = workspace.lexically_normal();
  fs::path lexical = fs::path(base::TrimSpace(path_arg));
  if (!lexical.is_absolute()) lexical = workspace / lexical;
  std::string relative = lexical.lexically_normal().lexically_relative(workspace).string();
  while (relative.size() > 1 && relative.back() == '/') relative.pop_back();
  if (relative == confined.relative) return base::Ok();
  std::string message = fmt::format(
      "path {} leads through a link to {} — plan mode writes the plan file itself only",
      base::Quote(lexical.lexically_normal().string()), base::Quote(confined.path.string()));
  return NewPathDenied(kReasonSensitivePath, confined.path.string(), confined.workspace,
                       std::move(message));
}

}  // namespace

std::string HumanSize(int64_t n) {
  constexpr int64_t kKb = 1024;
  constexpr int64_t kMb = kKb * 1024;
  constexpr int64_t kGb = kMb * 1024;
  if (n >= kGb) return fmt::format("{:.1f} GB", static_cast<double>(n) / kGb);
  if (n >= kMb) return fmt::format("{:.1f} MB", static_cast<double>(n) / kMb);
  if (n < kKb) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", static_cast<double>(n) / kKb);
}

std::string FileOutline(const std::vector<std::string>& lines) {
  OutlineBuilder builder;
  for (size_t i = 0; i < lines.size(); ++i) builder.Add(static_cast<int>(i + 1), lines[i]);
  return builder.Build();
}

base::Result<std::string> ReadTool(const base::Context& ctx, std::string_view args) {
  QUOREL_ASSIGN_OR_RETURN(base::ArgsDecoder decoder, base::ArgsDecoder::Parse(args));
  std::string path_arg;
  int64_t offset = 0;
  int64_t limit = 0;
  QUOREL_RETURN_IF_ERROR(decoder.Get("path", path_arg));
  QUOREL_RETURN_IF_ERROR(decoder.Get("offset", offset));
  QUOREL_RETURN_IF_ERROR(decoder.Get("limit", limit));
  QUOREL_ASSIGN_OR_RETURN(ConfinedPath confined, RequireConfined(ctx, path_arg));
  const fs::path& path = confined.path;

  auto read_error = [&](const base::Error& cause) {
    return WrapError(fmt::format("read {}: ", path.string()), cause);
  };
  base::Result<FileHandle> file = OpenForReadingBeneath(confined.root.get(), confined.relative);
  if (!file) return ConfinedError(confined, fmt::format("read {}: ", path.string()), file.error());

  // A file that is not text never reaches the model as bytes: read says what
  // it is and what reads it, and shows a document's text. A file whose head
  // is text is checked on as it is read (TextLines).
  std::string head(kTextSniffBytes, '\0');
  ssize_t got;
  do {
    got = ::pread(file->fd(), head.data(), head.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return read_error(base::Error(ErrnoText(errno)));
  head.resize(static_cast<size_t>(got));
  if (!LooksLikeText(head)) {
    struct stat st;
    if (::fstat(file->fd(), &st) != 0) return read_error(base::Error(ErrnoText(errno)));
    auto binary = ReadBinaryFile(file->fd(), path.string(), st.st_size);
    if (!binary) return read_error(binary.error());
    if (!binary->text) return binary->note;
    TextLines lines(LinesOf(*binary->text), nullptr);
    QUOREL_ASSIGN_OR_RETURN(std::string shown, ShowText(lines, path.string(), offset, limit));
    return binary->note + "\n" + shown;
  }

  // A line too long to read is an error, but one in a binary part (a NUL
  // run, an appended archive) is passed over like the binary line it is.
  LineReader reader(file->fd(), kReadMaxLineBytes, LineReader::LongLines::kCut);
  TextLines lines(
      [&]() -> base::Result<std::optional<std::string_view>> {
        auto line = reader.Next();
        if (!line) return read_error(line.error());
        if (reader.LineCut() && line->has_value() && !IsBinaryLine(**line)) {
          return read_error(base::Error(kLineTooLong, "line too long"));
        }
        return *line;
      },
      [&] { return reader.LineStart(); });
  return ShowText(lines, path.string(), offset, limit);
}

base::Result<std::string> WriteTool(const base::Context& ctx, std::string_view args) {
  QUOREL_ASSIGN_OR_RETURN(base::ArgsDecoder decoder, base::ArgsDecoder::Parse(args));
  std::string path_arg;
  std::string content;
  QUOREL_RETURN_IF_ERROR(decoder.Get("path", path_arg));
  QUOREL_RETURN_IF_ERROR(decoder.Get("content", content));
  QUOREL_ASSIGN_OR_RETURN(ConfinedPath confined, RequireConfined(ctx, path_arg));
  const fs::path& path = confined.path;
  QUOREL_RETURN_IF_ERROR(CheckPlanModeWrite(ctx, path_arg, confined));

  base::Result<> folders = MakeParentFolders(confined);
  if (!folders)
    return IsDenial(folders.error()) ? folders.error() : WrapError("mkdir: ", folders.error());

  QUOREL_ASSIGN_OR_RETURN(PathLock lock, PathLock::Acquire(ctx, path.string()));
  base::Result<std::string> old = ReadConfinedFile(confined, kDiffSourceMax);
  std::string old_text = old ? std::move(*old) : std::string();
  base::Result<> written =
      AtomicWriteFile(confined, content, ExistingModeOr(confined, kNewFileMode));
  if (!written) {
    if (IsDenial(written.error())) return written.error();
    return WrapError(fmt::format("write {}: ", path.string()), written.error());
  }
  return fmt::format("Written {} bytes to {}\n{}", content.size(), path.string(),
                     DiffText(old_text, content));
}

base::Result<std::string> ListDirectoryTool(const base::Context& ctx, std::string_view args) {
  QUOREL_ASSIGN_OR_RETURN(base::ArgsDecoder decoder, base::ArgsDecoder::Parse(args));
  std::string path_arg;
  QUOREL_RETURN_IF_ERROR(decoder.Get("path", path_arg));
  QUOREL_ASSIGN_OR_RETURN(fs::path path, RequireWorkspace(ctx, path_arg));

  struct Entry {
    std::string name;
    std::string lowered;
    bool folder;
    std::string size;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return base::Fail("list {}: {}", path.string(), ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Fail("list {}: {}", path.string(), ec.message());
    Entry entry;
    entry.name = it->path().filename().string();
    entry.lowered = base::ToLowerText(entry.name);
    struct stat st;
    bool known = ::lstat(it->path().c_str(), &st) == 0;
    entry.folder = known && S_ISDIR(st.st_mode);
    if (known) entry.size = HumanSize(st.st_size);
    entries.push_back(std::move(entry));
  }
  if (ec) return base::Fail("list {}: {}", path.string(), ec.message());
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.folder != b.folder) return a.folder;
    if (a.lowered != b.lowered) return a.lowered < b.lowered;
    return a.name < b.name;
  });

  std::string out = fmt::format("DIR  {}  ({} entries)\n", path.string(), entries.size());
  for (const Entry& entry : entries) {
    if (entry.folder) {
      out += fmt::format("d  {}/\n", entry.name);
    } else {
      out += fmt::format("f  {} {}\n", entry.name, entry.size);
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

base::Result<std::string> MoveFileTool(const base::Context& ctx, std::string_view args) {
  QUOREL_ASSIGN_OR_RETURN(base::ArgsDecoder decoder, base::ArgsDecoder::Parse(args));
  std::string src_arg;
  std::string dst_arg;
  QUOREL_RETURN_IF_ERROR(decoder.Get("src", src_arg));
  QUOREL_RETURN_IF_ERROR(decoder.Get("dst", dst_arg));
  QUOREL_ASSIGN_OR_RETURN(ConfinedPath src_confined, RequireConfined(ctx, src_arg));
  QUOREL_ASSIGN_OR_RETURN(ConfinedPath dst_confined, RequireConfined(ctx, dst_arg));
  const fs::path& src = src_confined.path;
  const fs::path& dst = dst_confined.path;
  QUOREL_RETURN_IF_ERROR(CheckFolderMove(ctx, src, dst));

  base::Result<> folders = MakeParentFolders(dst_confined);
  if (!folders)
    return IsDenial(folders.error()) ? folders.error() : WrapError("mkdir: ", folders.error());
  QUOREL_ASSIGN_OR_RETURN(auto locks, PathLock::AcquirePair(ctx, src.string(), dst.string()));
  const std::string prefix = fmt::format("move {} -> {}: ", src.string(), dst.string());
  base::Result<base::EntryBeneath> from = base::OpenParentBeneath(
      src_confined.root.get(), src_confined.relative, base::BeneathLinks::kNoLinks);
  if (!from) return ConfinedError(src_confined, prefix, from.error());
  base::Result<base::EntryBeneath> to = base::OpenParentBeneath(
      dst_confined.root.get(), dst_confined.relative, base::BeneathLinks::kNoLinks);
  if (!to) return ConfinedError(dst_confined, prefix, to.error());
  if (::renameat(from->parent.get(), from->name.c_str(), to->parent.get(), to->name.c_str()) != 0) {
    return base::Fail("{}{}", prefix, ErrnoText(errno));
  }
  return fmt::format("Moved {} -> {}", src.string(), dst.string());
}

base::Result<std::string> DeleteFileTool(const base::Context& ctx, std::string_view args) {
  QUOREL_ASSIGN_OR_RETURN(base::ArgsDecoder decoder, base::ArgsDecoder::Parse(args));
  std::string path_arg;
  QUOREL_RETURN_IF_ERROR(decoder.Get("path", path_arg));
  QUOREL_ASSIGN_OR_RETURN(ConfinedPath confined, RequireConfined(ctx, path_arg));
  const fs::path& path = confined.path;
  QUOREL_ASSIGN_OR_RETURN(PathLock lock, PathLock::Acquire(ctx, path.string()));
  const std::string prefix = fmt::format("delete {}: ", path.string());
  base::Result<base::EntryBeneath> entry =
      base::OpenParentBeneath(confined.root.get(), confined.relative, base::BeneathLinks::kNoLinks);
  if (!entry) return ConfinedError(confined, prefix, entry.error());
  // A file, a link, or else an empty folder, like remove(3).
  if (::unlinkat(entry->parent.get(), entry->name.c_str(), 0) != 0) {
    int err = errno;
    if (err != EISDIR || ::unlinkat(entry->parent.get(), entry->name.c_str(), AT_REMOVEDIR) != 0) {
      if (err == EISDIR) err = errno;
      return base::Fail("{}{}", prefix, ErrnoText(err));
    }
  }
  return fmt::format("Deleted {}", path.string());
}

}  // namespace quorel::tools
