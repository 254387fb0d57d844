#pragma once
// Skills: Markdown instruction files ("<skills folder>/<name>/SKILL.md") in the
// per-user and the workspace skills folders, with an optional front matter
// naming and describing them. Nothing is cached: every call reads the folders
// again. All functions are safe to call from any thread.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace quorel::skills {

// The largest SKILL.md that Load reads.
inline constexpr size_t kMaxBodyBytes = 262144;
// Characters of a description taken from the body's first line.
inline constexpr size_t kDescFallbackRunes = 160;

struct Skill {
  std::string name{};            // front matter "name", else the folder name
  std::string description{};     // front matter "description", else the body's first plain line
  std::string dir{};             // the folder's own name
  std::filesystem::path path{};  // its SKILL.md

  bool operator==(const Skill&) const = default;
};

// <user configuration folder>/quorel/skills; empty when none is known.
std::filesystem::path PersonalDir();
// <root>/.quorel/skills
std::filesystem::path ProjectDir(const std::filesystem::path& root);
// The folders searched, personal (when known) first.
std::vector<std::filesystem::path> Roots(const std::filesystem::path& root);

// Every installed skill sorted by name. A workspace skill replaces a personal
// one of the same name (ignoring case). Unreadable folders and files are
// skipped. In the workspace folder, which may come from someone else's
// repository, a SKILL.md that is a symbolic link is not followed.
std::vector<Skill> List(const std::filesystem::path& root);

// The body (text after the front matter) of the skill whose name or folder
// name equals `name` ignoring case and surrounding space. Errors:
// "skill %q cannot be read: ...", "skill %q is N bytes, over the 262144-byte
// limit", "no skills are installed (looked in ...)" and
// "no skill named %q (available: ...)" (kNotFound for the last two).
base::Result<std::string> Load(const std::filesystem::path& root, std::string_view name);

// The words of `text` joined by single spaces; when n > 0 and longer than n
// characters, the first n (without trailing space) and "…".
std::string OneLine(std::string_view text, size_t n);

// A SKILL.md split into its front-matter keys (lower-cased) and its body.
struct FrontMatter {
  std::map<std::string, std::string> keys;
  std::string body;
};
FrontMatter SplitFrontMatter(std::string_view text);
// The body's first line that is not blank and not a heading, cut to
// kDescFallbackRunes characters and "…"; empty when there is none.
std::string FirstLine(std::string_view body);

// The skills of one workspace, for the agent's skill loader: the workspace
// root of apppaths::Root() at each call, or a fixed root.
class Store {
 public:
  Store() = default;
  explicit Store(std::filesystem::path root) : root_(std::move(root)) {}

  std::vector<Skill> List() const;
  // Load, failing also with "skill %q has an empty body" when the body is
  // blank.
  base::Result<std::string> LoadBody(std::string_view name) const;

 private:
  std::filesystem::path Root() const;

  std::filesystem::path root_;
};

}  // namespace quorel::skills
