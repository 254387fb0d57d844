/*
 * Keeps a short list of recent documents per module and offers the desktop's own recent files to
 * fill it up. RecentStore reads its JSON file on first use, changes the lists under one lock and
 * writes a snapshot after releasing it; a failed write is logged and the lists in memory stay as
 * changed. The desktop's list has a separate lock and a timed cache, filled through ParseXbel.
 * MergeRecent works on plain lists and touches neither the store nor the disk.
 */
#include "internal/modules/recent.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/text.h"

namespace quorel::modules {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> FileUriPath(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (!uri.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = uri.substr(kScheme.size());
  if (!rest.starts_with("/")) {
    // "file://localhost/..." names this machine; any other host does not.
    if (!rest.starts_with("localhost/")) return std::nullopt;
    // Only the host goes; the "/" after it stays as the start of the path.
    rest.remove_prefix(std::string_view("localhost").size());
  }
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      out += rest[i];
      continue;
    }
    // Both digits must be there: in "/a%2" the sign is at 2 and the size is 4, so 2 + 2 >= 4
    // rejects it.
    if (i + 2 >= rest.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(rest[i + 1]), lo = hex(rest[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // A decoded "%00" would end the path early once it is passed on as a C string.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

// The key under which two paths count as the same document: "/A/./b" and "/a/b" both give "/a/b".
// It works on the text alone, so links are not followed.
std::string Key(const std::string& path) {
  return base::ToLowerText(fs::path(path).lexically_normal().string());
}

// Takes the text from the last dot of the file name, so "a.tar.gz" gives ".gz" and a dot in a
// folder's name does not count. Unlike fs::path::extension, a name such as ".profile" yields
// itself.
std::string LowerExt(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : base::ToLowerAscii(name.substr(dot));
}

}  // namespace

fs::path XbelPath() {
  // A relative or empty value is passed over in favour of the home folder.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    return fs::path(data) / "recently-used.xbel";
  }
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "") / ".local" / "share" / "recently-used.xbel";
}

std::vector<OSRecentFile> ParseXbel(std::string_view xml) {
  std::vector<OSRecentFile> out;
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8)) {
    return out;
  }
  // Without an "xbel" root child() gives a null node, and the loop simply has nothing to visit.
  for (pugi::xml_node b : doc.child("xbel").children("bookmark")) {
    auto path = FileUriPath(b.attribute("href").as_string());
    if (!path || path->empty()) continue;
    // The error_code forms keep one unreadable entry from throwing and losing the rest of the
    // list.
    std::error_code ec;
    auto st = fs::status(*path, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) continue;
    OSRecentFile f{.path = *path, .ext = LowerExt(*path), .at = {}};
    auto mtime = fs::last_write_time(*path, ec);
    if (!ec) {
      // The file clock may count from another epoch, so the age is carried over instead: a file
      // changed five minutes ago lands at five minutes before the system clock's now.
      f.at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          mtime - fs::file_time_type::clock::now() + std::chrono::system_clock::now());
    }
    // The latest of the file's own time and the two attributes wins; a missing or unparsable
    // attribute changes nothing.
    for (const char* attr : {"modified", "visited"}) {
      auto when = base::ParseRfc3339(b.attribute(attr).as_string());
      if (when && *when > f.at)
        f.at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*when);
    }
    out.push_back(std::move(f));
  }
  // Stable, so files with equal times keep the order of the bookmark list.
  std::stable_sort(out.begin(), out.end(),
                   [](const OSRecentFile& a, const OSRecentFile& b) { return a.at > b.at; });
  return out;
}

std::vector<std::string> MergeRecent(const std::vector<std::string>& own,
                                     const std::vector<std::string>& formats,
                                     const std::vector<OSRecentFile>& os_files) {
  if (formats.empty()) return own;
  std::set<std::string> wanted;
  for (const std::string& f : formats) wanted.insert(base::ToLowerAscii(f));
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const std::string& p : own) {
    if (out.size() >= kRecentLimit) break;
    // The first spelling of a path is the one kept. Own entries go first, so they also win over
    // the desktop's.
    if (p.empty() || !seen.insert(Key(p)).second) continue;
    out.push_back(p);
  }
  for (const OSRecentFile& f : os_files) {
    if (out.size() >= kRecentLimit) break;
    if (f.path.empty() || !wanted.contains(f.ext) || !seen.insert(Key(f.path)).second) continue;
    out.push_back(f.path);
  }
  return out;
}

RecentStore::RecentStore(fs::path root, fs::path xbel)
    : root_(std::move(root)), xbel_(xbel.empty() ? XbelPath() : std::move(xbel)) {}

// The caller holds mu_. The flag is set before reading, so a missing or broken file is not tried
// again and counts as empty for this store's lifetime.
void RecentStore::LoadLocked() {
  if (loaded_) return;
  loaded_ = true;
  auto text = base::ReadFile(base::InStateFolder(root_ / ".recent.json"), 4 << 20);
  if (!text) return;
  try {
    nlohmann::json doc = nlohmann::json::parse(*text);
    for (const auto& [id, list] : doc.at("modules").items()) {
      std::vector<std::string> paths = list.get<std::vector<std::string>>();
      if (paths.size() > kRecentLimit) paths.resize(kRecentLimit);
      lists_[id] = std::move(paths);
    }
  } catch (const std::exception& e) {
    // Modules read before the bad entry are dropped too: the file loads whole or not at all.
    lists_.clear();
    base::LogLine(fmt::format("▲ модули: список недавних файлов не прочитан ({})", e.what()));
  }
}

std::vector<std::string> RecentStore::Documents(const std::string& id) {
  std::lock_guard lock(mu_);
  LoadLocked();
  auto it = lists_.find(id);
  return it == lists_.end() ? std::vector<std::string>{} : it->second;
}

void RecentStore::Record(const std::string& id, const std::string& path) {
  if (id.empty() || path.empty()) return;
  std::map<std::string, std::vector<std::string>> copy;
  {
    std::lock_guard lock(mu_);
    LoadLocked();
    // Moves the path to the front: recording c in [a, b, c] gives [c, a, b], and a new path in a
    // full list pushes out the oldest. The comparison is exact, so spellings that differ in case
    // stay apart here and fall together only in MergeRecent.
    std::vector<std::string> next{path};
    for (const std::string& p : lists_[id]) {
      if (p != path && next.size() < kRecentLimit) next.push_back(p);
    }
    lists_[id] = std::move(next);
    // Copied under the lock so that the disk write runs without it and readers need not wait.
    copy = lists_;
  }
  Save(std::move(copy));
}

void RecentStore::Forget(const std::string& id) {
  std::map<std::string, std::vector<std::string>> copy;
  {
    std::lock_guard lock(mu_);
    LoadLocked();
    // An unknown module changes nothing, so no write follows.
    if (lists_.erase(id) == 0) return;
    copy = lists_;
  }
  Save(std::move(copy));
}

// Modules with empty lists are left out, and when none remains the file is removed instead of
// being written empty.
void RecentStore::Save(std::map<std::string, std::vector<std::string>> lists) {
  nlohmann::ordered_json modules = nlohmann::ordered_json::object();
  for (auto& [id, paths] : lists) {
    if (!paths.empty()) modules[id] = paths;
  }
  fs::path file = root_ / ".recent.json";
  if (modules.empty()) {
    if (base::Result<> removed = base::RemoveFile(base::InStateFolder(file)); !removed) {
      base::LogLine(
          fmt::format("▲ модули: список недавних файлов не очищен ({})", removed.error().What()));
    }
    return;
  }
  nlohmann::ordered_json doc;
  doc["modules"] = std::move(modules);
  // A path may hold bytes that are not UTF-8, on which dump would throw by default; "replace"
  // writes a substitute character. Mode 0600 leaves the list readable to its owner only.
  auto written = base::WriteFileAtomic(
      base::InStateFolder(file), doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace),
      0600);
  if (!written) {
    base::LogLine(
        fmt::format("▲ модули: список недавних файлов не записан ({})", written.error().What()));
  }
}

// The lock is held through the read, so callers arriving together wait for one read and share its
// result. The steady clock keeps the age right when the system time is changed.
std::vector<OSRecentFile> RecentStore::OSFiles() {
  std::lock_guard lock(os_mu_);
  auto now = std::chrono::steady_clock::now();
  if (os_at_ && now - *os_at_ < kOSRecentTTL) return os_cache_;
  auto text = base::ReadFile(xbel_, 16 << 20);
  // A failed read is cached as an empty list as well, and the file is tried again only after the
  // TTL.
  os_cache_ = text ? ParseXbel(*text) : std::vector<OSRecentFile>{};
  os_at_ = now;
  return os_cache_;
}

}  // namespace quorel::modules
