/*
 * Turns skill folders on disk into either a sorted listing or the body of one skill. A listing
 * goes through the folders from Roots, personal before workspace; ListDir reads the top of each
 * SKILL.md with ReadHead and splits it with SplitFrontMatter, and List merges the results under
 * lower-cased names. Load begins with a fresh List, picks a match and reads that file again under
 * a tighter size limit. Whether a linked SKILL.md may be opened depends on the folder it sits in,
 * and List and Load both work that out before calling ReadHead. Store adds a choice of root and a
 * check for blank bodies.
 */
#include "internal/skills/skills.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "internal/apppaths/apppaths.h"
#include "internal/base/text.h"

namespace quorel::skills {
namespace {

// Bytes of a SKILL.md read while listing: the front matter and the first
// line sit at the top, and a listing must not read huge files whole.
constexpr size_t kListReadBytes = 1 << 20;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Lower case for the scripts skill names are written in (Latin, Greek,
// Cyrillic); other characters stay as they are.
char32_t LowerRune(char32_t r) {
  // ASCII is settled first, so the tests below see only larger code points.
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  // These blocks keep the small letter 32 above the capital, as in U+0410 to U+0430. U+00D7 is the
  // multiplication sign and U+03A2 is unassigned, so both are left out.
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7) || (r >= 0x391 && r <= 0x3AB && r != 0x3A2) ||
      (r >= 0x410 && r <= 0x42F)) {
    return r + 32;
  }
  // This row sits 80 below its small letters: U+0401 becomes U+0451.
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r == 0x178) return 0xFF;
  // In the ranges below capitals and small letters alternate, so parity tells them apart. Here the
  // capital is the even one: U+0100 becomes U+0101, and U+0101 stays.
  const bool even = r % 2 == 0;
  if ((r >= 0x100 && r <= 0x137 && even) || (r >= 0x14A && r <= 0x177 && even) ||
      (r >= 0x460 && r <= 0x481 && even) || (r >= 0x48A && r <= 0x4BF && even) ||
      (r >= 0x4D0 && r <= 0x52F && even)) {
    return r + 1;
  }
  // In these ranges the capital is the odd one: U+0139 becomes U+013A.
  if ((r >= 0x139 && r <= 0x148 && !even) || (r >= 0x179 && r <= 0x17E && !even) ||
      (r >= 0x4C1 && r <= 0x4CE && !even)) {
    return r + 1;
  }
  return r;
}

// Builds the form in which names and front-matter keys are compared; both sides of a comparison
// must go through it.
std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    base::DecodedRune d = base::DecodeRune(s);
    // A decoding error and a real U+FFFD in the text give the same rune. Looking for the three
    // bytes of U+FFFD tells them apart, so names that differ only in broken bytes do not fall
    // together.
    if (d.rune == base::kRuneError && d.size == 1 && !s.starts_with("\xEF\xBF\xBD")) {
      out.push_back(s.front());  // keep invalid bytes as they are
    } else {
      base::AppendRune(out, LowerRune(d.rune));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

// Quotes need not match and may repeat. A value made only of quotes becomes empty, and
// SplitFrontMatter then drops its key.
std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

std::string_view StripBoms(std::string_view text) {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

// Owns one descriptor and closes it on every return path of ReadHead. Copying is off because two
// owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct FileText {
  std::string text;  // at most the bytes asked for
  size_t size = 0;   // the file's full size
};

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// Reads up to `max_bytes` of a regular file. With `follow_links` false a
// symbolic link is refused.
base::Result<FileText> ReadHead(const std::filesystem::path& path, size_t max_bytes,
                                bool follow_links) {
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; the regular-file
  // check below then turns the pipe away.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (!follow_links) flags |= O_NOFOLLOW;
  int raw;
  do {
    raw = ::open(path.c_str(), flags);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ELOOP)
      return base::Fail("open {}: a symbolic link is not followed here", path.string());
    return base::Fail("open {}: {}", path.string(), ErrnoText(errno));
  }
  Fd fd(raw);
  struct stat st {};
  // The check is made on the open descriptor, so it describes the very file that is read, even if
  // the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0)
    return base::Fail("stat {}: {}", path.string(), ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return base::Fail("read {}: not a regular file", path.string());
  FileText out;
  // The full size is kept beside the possibly shorter text, so that Load can tell a cut file from
  // a whole one.
  out.size = static_cast<size_t>(st.st_size);
  out.text.resize(std::min(out.size, max_bytes));
  size_t got = 0;
  while (got < out.text.size()) {
    ssize_t n = ::read(fd.get(), out.text.data() + got, out.text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail("read {}: {}", path.string(), ErrnoText(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // The file may have shrunk since fstat; this drops the zero bytes that resize put after the last
  // byte read.
  out.text.resize(got);
  return out;
}

// Compares the paths as written, without resolving them. That is enough for List, as Roots builds
// its workspace entry with the same ProjectDir call.
bool IsWorkspaceFolder(const std::filesystem::path& folder, const std::filesystem::path& root) {
  return folder == ProjectDir(root);
}

std::vector<Skill> ListDir(const std::filesystem::path& folder, bool follow_links) {
  std::vector<Skill> skills;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return skills;
  std::vector<std::filesystem::directory_entry> entries;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // Directory order is unspecified. When two folders here give the same name, the later one wins
  // in List, so sorting makes the winner predictable.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const std::filesystem::directory_entry& entry : entries) {
    // Only real folders count; a link to a folder is not a skill folder.
    std::error_code type_ec;
    // is_directory follows links, hence the second test.
    if (!entry.is_directory(type_ec) || entry.is_symlink(type_ec)) continue;
    const std::filesystem::path path = entry.path() / "SKILL.md";
    base::Result<FileText> file = ReadHead(path, kListReadBytes, follow_links);
    if (!file) continue;
    FrontMatter fm = SplitFrontMatter(file->text);
    Skill skill;
    skill.dir = entry.path().filename().string();
    skill.path = path;
    auto name = fm.keys.find("name");
    skill.name = name != fm.keys.end() ? name->second : skill.dir;
    auto description = fm.keys.find("description");
    // SplitFrontMatter stores no empty values, so a blank description also ends up here with the
    // body's first line.
    skill.description = description != fm.keys.end() ? description->second : FirstLine(fm.body);
    skills.push_back(std::move(skill));
  }
  return skills;
}

}  // namespace

std::filesystem::path PersonalDir() {
  std::optional<std::filesystem::path> config = apppaths::UserConfigDir();
  if (!config) return {};
  return *config / "quorel" / "skills";
}

std::filesystem::path ProjectDir(const std::filesystem::path& root) {
  return root / ".quorel" / "skills";
}

std::vector<std::filesystem::path> Roots(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> roots;
  std::filesystem::path personal = PersonalDir();
  // The personal folder must stay ahead of the workspace one: List lets later folders replace
  // earlier ones.
  if (!personal.empty()) roots.push_back(std::move(personal));
  roots.push_back(ProjectDir(root));
  return roots;
}

FrontMatter SplitFrontMatter(std::string_view text) {
  text = StripBoms(text);
  FrontMatter out;
  std::string_view rest;
  if (text.starts_with("---\n")) {
    rest = text.substr(4);
  } else if (text.starts_with("---\r\n")) {
    rest = text.substr(5);
  } else {
    out.body = std::string(text);
    return out;
  }
  std::string_view block, after;
  // An empty block closes at once. The search below would miss it, since the newline it looks for
  // went with the opening line.
  if (rest.starts_with("---")) {
    after = rest.substr(3);
  } else {
    // Only the start of the closing line is compared. With "name: a\n---tail" the match is at 7,
    // the block is "name: a" and the body begins at 11 with "tail".
    const size_t close = rest.find("\n---");
    if (close == std::string_view::npos) {
      out.body = std::string(text);  // never closed: all body
      return out;
    }
    block = rest.substr(0, close);
    after = rest.substr(close + 4);
  }
  // Takes off one line ending at most, so blank lines after the front matter stay in the body.
  if (after.starts_with('\r')) after.remove_prefix(1);
  if (after.starts_with('\n')) after.remove_prefix(1);
  out.body = std::string(after);

  while (!block.empty()) {
    const size_t nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = Lower(base::TrimSpace(line.substr(0, colon)));
    std::string_view value = TrimQuotes(base::TrimSpace(line.substr(colon + 1)));
    if (key.empty() || value.empty()) continue;
    // A repeated key keeps its last value.
    out.keys[std::move(key)] = std::string(value);
  }
  return out;
}

std::string FirstLine(std::string_view body) {
  while (!body.empty()) {
    const size_t nl = body.find('\n');
    std::string_view line = base::TrimSpace(body.substr(0, nl));
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (line.empty() || line.starts_with('#')) continue;
    if (base::CountRunes(line) <= kDescFallbackRunes) return std::string(line);
    std::string cut = base::TruncateRunes(line, kDescFallbackRunes);
    return std::string(base::TrimSpace(cut)) + "…";
  }
  return "";
}

std::string OneLine(std::string_view text, size_t n) {
  std::string out;
  // Starting as if after a space, together with the check for empty output, drops leading space. A
  // trailing run only sets the flag and adds nothing.
  bool in_space = true;
  for (size_t i = 0; i < text.size();) {
    base::DecodedRune d = base::DecodeRune(text.substr(i));
    const std::string_view piece = text.substr(i, d.size);
    const bool space = base::TrimSpace(piece).empty();
    if (space) {
      in_space = true;
    } else {
      if (in_space && !out.empty()) out.push_back(' ');
      in_space = false;
      out.append(piece);
    }
    i += d.size;
  }
  // The cut may end on the joining space: "abc def" with n = 4 gives "abc ", trimmed to "abc…".
  if (n > 0 && base::CountRunes(out) > n) {
    std::string cut = base::TruncateRunes(out, n);
    return std::string(base::TrimSpace(cut)) + "…";
  }
  return out;
}

std::vector<Skill> List(const std::filesystem::path& root) {
  std::map<std::string, Skill> filed;
  for (const std::filesystem::path& folder : Roots(root)) {
    const bool follow_links = !IsWorkspaceFolder(folder, root);
    for (Skill& skill : ListDir(folder, follow_links)) {
      std::string key = Lower(skill.name);
      // Replaces the whole entry, so name, description and path always come from the same file.
      filed.insert_or_assign(std::move(key), std::move(skill));
    }
  }
  std::vector<Skill> skills;
  skills.reserve(filed.size());
  for (auto& [key, skill] : filed) skills.push_back(std::move(skill));
  // The map is ordered by lower-cased key, but the result goes by the name as written: "Zed" comes
  // before "alpha".
  std::sort(skills.begin(), skills.end(),
            [](const Skill& a, const Skill& b) { return a.name < b.name; });
  return skills;
}

base::Result<std::string> Load(const std::filesystem::path& root, std::string_view name) {
  // Going through List means a replaced personal skill cannot be loaded, not even by its folder
  // name.
  const std::vector<Skill> skills = List(root);
  const std::string key = Lower(base::TrimSpace(name));
  for (const Skill& skill : skills) {
    if (Lower(skill.name) != key && Lower(skill.dir) != key) continue;
    // The path is <skills folder>/<dir>/SKILL.md, so two steps up give the skills folder. This
    // must agree with the rule in List.
    const bool follow_links = skill.path.parent_path().parent_path() != ProjectDir(root);
    base::Result<FileText> file = ReadHead(skill.path, kMaxBodyBytes, follow_links);
    if (!file) {
      return base::Fail("skill {} cannot be read: {}", base::Quote(skill.name),
                        file.error().What());
    }
    // The limit counts the whole file, front matter included. Without this check a longer file
    // would come back silently cut.
    if (file->size > kMaxBodyBytes) {
      return base::Fail(base::kInvalidArgument, "skill {} is {} bytes, over the {}-byte limit",
                        base::Quote(skill.name), file->size, kMaxBodyBytes);
    }
    return SplitFrontMatter(file->text).body;
  }
  if (skills.empty()) {
    std::vector<std::string> looked;
    for (const std::filesystem::path& folder : Roots(root)) looked.push_back(folder.string());
    return base::Fail(base::kNotFound, "no skills are installed (looked in {})",
                      fmt::join(looked, ", "));
  }
  std::vector<std::string_view> names;
  for (const Skill& skill : skills) names.push_back(skill.name);
  return base::Fail(base::kNotFound, "no skill named {} (available: {})", base::Quote(name),
                    fmt::join(names, ", "));
}

std::filesystem::path Store::Root() const { return root_.empty() ? apppaths::Root() : root_; }

// The qualifier is needed: a plain List would find this member, which takes no root.
std::vector<Skill> Store::List() const { return skills::List(Root()); }

base::Result<std::string> Store::LoadBody(std::string_view name) const {
  QUOREL_ASSIGN_OR_RETURN(std::string body, Load(Root(), name));
  // Load itself returns a blank body as a success; only this path refuses it.
  if (base::TrimSpace(body).empty()) {
    return base::Fail(base::kInvalidArgument, "skill {} has an empty body", base::Quote(name));
  }
  return body;
}

}  // namespace quorel::skills
