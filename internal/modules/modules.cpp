/*
 * Finds, judges, installs and removes modules, which are folders directly under one root.
 * ModuleEntry is the centre: it reads the manifest, picks the page and turns problems into an
 * entry with a state and a reason instead of failing. List runs it over the folders, Find searches
 * that list, and Install runs it on the fresh copy to decide whether the copy may stay. No state
 * is kept between calls, so each result reflects the disk at that moment. FilePath and ContentType
 * are separate helpers for turning a requested path into a relative file name and a media type.
 */
#include "internal/modules/modules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/base/unique_fd.h"

namespace quorel::modules {
namespace fs = std::filesystem;
namespace {

constexpr size_t kManifestMax = 1 << 20;

// Separates a folder without module.json (claimed is false) from one whose file is there but
// unusable (claimed is true and reason is set). In both cases the manifest holds its defaults, so
// callers must look at these two fields before trusting an empty id or kind.
struct ManifestRead {
  Manifest manifest;
  bool claimed = false;
  std::string reason;
};

ManifestRead ReadManifestOf(const fs::path& dir) {
  ManifestRead out;
  std::error_code ec;
  fs::path file = dir / "module.json";
  // The first test does not follow links, so a module.json that is a dangling link still counts as
  // claimed and is reported as unreadable instead of being ignored.
  if (!fs::exists(fs::symlink_status(file, ec)) && !fs::exists(file, ec)) return out;
  out.claimed = true;
  auto text = base::ReadFile(file, kManifestMax);
  if (!text) {
    out.reason = "module.json cannot be read";
    return out;
  }
  auto m = ParseManifest(*text);
  if (!m) {
    out.reason = "module.json is not readable JSON";
    return out;
  }
  out.manifest = std::move(*m);
  return out;
}

bool IsRegularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The folder part is cut first, so a dot in a folder name is not taken for an extension: a.b/page
// gives nothing, while x/Page.HTML gives .html.
std::string LowerExt(std::string_view name) {
  size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return base::ToLowerAscii(name.substr(dot));
}

// The module's page: the declared entry when it is a file, else index.html,
// else the first ".html" file by name.
std::string EntryOf(const fs::path& dir, const std::string& declared) {
  if (!declared.empty()) {
    // Backslashes are turned into slashes just for this probe; the caller gets the declared
    // spelling back. FilePath makes the same replacement when a path is requested.
    std::string rel = declared;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    if (IsRegularFile(dir / rel)) return declared;
  }
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dir / "index.html", ec))) return "index.html";
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified, so sorting makes the pick repeatable. Names compare byte by
  // byte: b.html and a.HTML give a.HTML, but Z.html comes before a.html.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (LowerExt(n) == ".html") return n;
  }
  return {};
}

bool AnyNonBlank(const std::vector<std::string>& items) {
  return std::any_of(items.begin(), items.end(),
                     [](const std::string& s) { return !base::TrimSpace(s).empty(); });
}
size_t CountNonBlank(const std::vector<std::string>& items) {
  return std::count_if(items.begin(), items.end(),
                       [](const std::string& s) { return !base::TrimSpace(s).empty(); });
}
bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Returns the first reason why an app cannot be used, or an empty string. The access must be
// stated in exactly one way, by roots or by unconfined: both at once and neither are refused.
std::string AppReason(const Manifest& m) {
  if (!m.channel || Blank(m.channel->command)) return "app module declares no channel command";
  const Roots empty;
  const Roots& roots = m.roots ? *m.roots : empty;
  bool grants = AnyNonBlank(roots.read) || AnyNonBlank(roots.write);
  if (m.unconfined && grants) return "app module declares access roots and unconfined at once";
  if (grants || m.unconfined) {
    // Blank items are not counted: ["","/a"] is one root and passes this test, while ["/a","/b"]
    // is two and is refused.
    if (size_t n = CountNonBlank(roots.read); n > 1) {
      return fmt::format("app module lists {} read roots; the program takes one", n);
    }
    if (size_t n = CountNonBlank(roots.write); n > 1) {
      return fmt::format("app module lists {} write roots; the program takes one", n);
    }
    if (!roots.read.empty() && Blank(m.channel->read_flag)) {
      return "app module declares read roots but no channel.readFlag to pass them";
    }
    if (!roots.write.empty() && Blank(m.channel->write_flag)) {
      return "app module declares write roots but no channel.writeFlag to pass them";
    }
    return {};
  }
  return "app module declares no access roots; the program confines nothing without them "
         "(declare \"unconfined\": true if the program has no root switch at all)";
}

bool Contains(const std::vector<std::string>& items, std::string_view what) {
  return std::any_of(items.begin(), items.end(),
                     [&](const std::string& s) { return s.find(what) != std::string::npos; });
}

// One folder to one record; nothing when the folder is no module.
std::optional<Entry> ModuleEntry(const fs::path& root, const std::string& folder) {
  fs::path dir = root / folder;
  ManifestRead read = ReadManifestOf(dir);
  const Manifest& m = read.manifest;
  std::string page = EntryOf(dir, m.entry);
  if (!read.claimed && page.empty()) return std::nullopt;
  // The id may be omitted, but a given one must equal the folder name, because Find and Remove
  // form the module's path from the id.
  std::string id = m.id.empty() ? folder : m.id;
  Entry e;
  if (id != folder) {
    // The kind is left unset here, so a mismatched module is not treated as an app whatever its
    // manifest says.
    e.id = folder;
    e.title = folder;
    e.icon = "doc";
    e.state = "error";
    e.reason = fmt::format("manifest id {} does not match the folder name {}", base::Quote(m.id),
                           base::Quote(folder));
    return e;
  }
  // A read failure takes precedence: the manifest then holds defaults, and the tests on kind and
  // page below would report a misleading cause.
  std::string reason = read.reason;
  if (reason.empty()) {
    if (m.kind == "app") {
      reason = AppReason(m);
    } else if (!m.kind.empty()) {
      reason = fmt::format("unknown module kind {}", base::Quote(m.kind));
    } else if (page.empty()) {
      reason = "module folder holds no page";
    }
  }
  e.id = id;
  e.title = m.title.empty() ? folder : m.title;
  e.icon = m.icon.empty() ? "doc" : m.icon;
  e.entry = page;
  e.kind = m.kind;
  e.formats = m.formats;
  e.unconfined = m.unconfined;
  e.state = "ok";
  if (!reason.empty()) {
    e.state = "error";
    e.reason = reason;
    return e;
  }
  if (m.kind == "app") {
    // A window problem leaves the state at ok, so the headless channel stays usable; the cause
    // goes to window_reason and the window is left unset.
    std::string why = WindowCheck(m);
    if (!why.empty()) {
      e.window_reason = why;
    } else {
      const WindowSpec& w = *m.channel->window;
      EntryWindow win;
      win.unconfined = w.unconfined;
      win.can_show = !Blank(w.open_tool);
      win.can_preview = !Blank(w.preview_tool);
      e.window = win;
    }
  }
  return e;
}

bool ClaimsToBeModule(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dir / "module.json", ec))) return true;
  return !EntryOf(dir, "").empty();
}

base::Error Errno(std::string_view what, const fs::path& p, int err) {
  return base::MakeError("{} {}: {}", what, p.string(), std::generic_category().message(err));
}

base::Result<> CopyFile(const fs::path& src, const fs::path& dst) {
  // O_NOFOLLOW makes the open fail if the file has become a link since CopyTree looked at it. The
  // destination is opened with O_EXCL, so an existing file is an error and is not overwritten.
  base::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return std::unexpected(Errno("open", src, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(Errno("stat", src, errno));
  base::UniqueFd out(
      ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
  if (!out) return std::unexpected(Errno("open", dst, errno));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Errno("read", src, errno));
    if (n == 0) break;
    // A write may accept fewer bytes than asked, so the rest is sent from the new offset: 65536
    // bytes read and 40000 written leave 25536 for the next pass.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(Errno("write", dst, errno));
      off += w;
    }
  }
  // Closed explicitly because a delayed write error can surface at this point. Release gives up
  // ownership first, so the descriptor is not closed a second time.
  if (::close(out.Release()) != 0) return std::unexpected(Errno("close", dst, errno));
  return {};
}

// Copies directories and regular files, and refuses links and special files such as pipes. It
// stops at the first problem and leaves what was copied so far; Install does the cleanup.
base::Result<> CopyTree(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  auto st = fs::symlink_status(src, ec);
  if (ec) return std::unexpected(base::MakeError("{}: {}", src.string(), ec.message()));
  if (fs::is_symlink(st)) {
    return std::unexpected(
        base::Error(kErrNestedSymlink, fmt::format("{}: .", kErrNestedSymlink.text)));
  }
  // create_directory returns false without an error when dst already exists, and that must fail
  // too. Install recognises a failure at this step by the "mkdir " prefix and then keeps the
  // folder, so changing this wording changes what gets deleted.
  if (!fs::create_directory(dst, ec) || ec) {
    return std::unexpected(base::MakeError("mkdir {}: {}", dst.string(),
                                           ec ? ec.message() : std::string("already exists")));
  }
  fs::permissions(dst, fs::perms(0755), ec);
  fs::recursive_directory_iterator it(src, fs::directory_options::none, ec), end;
  if (ec) return std::unexpected(base::MakeError("{}: {}", src.string(), ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    fs::path rel = it->path().lexically_relative(src);
    if (ec) break;
    auto est = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_symlink(est)) {
      return std::unexpected(base::Error(
          kErrNestedSymlink, fmt::format("{}: {}", kErrNestedSymlink.text, rel.string())));
    }
    if (fs::is_directory(est)) {
      // The iterator reaches a directory before its contents, so the parent in dst exists by the
      // time a file is copied into it.
      fs::create_directory(dst / rel, ec);
      if (ec) break;
      fs::permissions(dst / rel, fs::perms(0755), ec);
      if (ec) break;
    } else if (fs::is_regular_file(est)) {
      QUOREL_RETURN_IF_ERROR(CopyFile(it->path(), dst / rel));
    } else {
      return std::unexpected(
          base::Error(kErrNotAModule, fmt::format("{}: {}", kErrNotAModule.text, rel.string())));
    }
  }
  // A failed increment moves the iterator to the end, so the loop can finish normally with ec set;
  // without this test a partial copy would pass as complete.
  if (ec) return std::unexpected(base::MakeError("copy {}: {}", src.string(), ec.message()));
  return {};
}

}  // namespace

// Empty, false and zero values are mostly left out, so a reader must treat a missing key as that
// default. The window object appears when the entry has one, and its "open" is written even when
// false.
nlohmann::json EntryJson(const Entry& e) {
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["title"] = e.title;
  j["icon"] = e.icon;
  j["entry"] = e.entry;
  if (!e.kind.empty()) j["kind"] = e.kind;
  if (!e.formats.empty()) j["formats"] = e.formats;
  j["state"] = e.state;
  if (!e.reason.empty()) j["reason"] = e.reason;
  if (e.unconfined) j["unconfined"] = true;
  if (!e.recent.empty()) j["recent"] = e.recent;
  if (e.window) {
    nlohmann::ordered_json w;
    w["open"] = e.window->open;
    if (e.window->port != 0) w["port"] = e.window->port;
    if (e.window->bridged) w["bridged"] = true;
    if (!e.window->document.empty()) w["document"] = e.window->document;
    if (e.window->unconfined) w["unconfined"] = true;
    if (e.window->can_show) w["canShow"] = true;
    if (e.window->can_preview) w["canPreview"] = true;
    j["window"] = w;
  }
  if (!e.window_reason.empty()) j["windowReason"] = e.window_reason;
  return nlohmann::json::parse(j.dump());
}

// Picks the modules root from the environment in order of preference: the program's own variable
// if not blank, then XDG_DATA_HOME, then HOME. A relative XDG_DATA_HOME is skipped, as the XDG
// base directory rules require.
fs::path Root() {
  if (const char* dir = std::getenv("QUOREL_MODULES_DIR")) {
    std::string_view t = base::TrimSpace(dir);
    if (!t.empty()) return fs::path(std::string(t));
  }
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    return fs::path(data) / "quorel" / "modules";
  }
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "") / ".local" / "share" / "quorel" / "modules";
}

fs::path ChoicePath(const fs::path& root) {
  fs::path clean = root.lexically_normal();
  // A trailing slash leaves an empty file name, which has to go first: /d/modules/ becomes
  // /d/modules and gives /d/handlers.json. Without this step the file would land inside the
  // modules root.
  if (!clean.has_filename()) clean = clean.parent_path();
  return clean.parent_path() / "handlers.json";
}

std::vector<Entry> List(const fs::path& root) {
  std::vector<Entry> out;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    std::string name = it->path().filename().string();
    // Dot folders are skipped, in line with PlainName, which refuses such names for Install and
    // Remove.
    if (name.starts_with(".")) continue;
    if (auto e = ModuleEntry(root, name)) out.push_back(std::move(*e));
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
  return out;
}

std::optional<Found> Find(const fs::path& root, std::string_view id) {
  for (Entry& e : List(root)) {
    // The braces evaluate left to right, so the path is built from e.id before e is moved from.
    if (e.id == id) return Found{root / e.id, std::move(e)};
  }
  return std::nullopt;
}

Manifest ReadManifest(const fs::path& dir) { return ReadManifestOf(dir).manifest; }

// Returns an empty string when the window can be started and bridged, otherwise the first
// obstacle. ModuleEntry and BridgeServer dereference channel and window on the strength of an
// empty result, so the two presence tests must stay.
std::string WindowCheck(const Manifest& m) {
  if (!m.channel) return "app module declares no channel: there is nothing to bridge a window to";
  const Channel& c = *m.channel;
  if (!c.window) return "no window declared in the manifest (channel.window)";
  const WindowSpec& w = *c.window;
  if (Blank(c.gui)) return "channel.window is declared but channel.gui names no program to start";
  if (w.control_args.empty()) {
    return "channel.window declares no controlArgs: how the program is told to serve a control "
           "channel is its own word";
  }
  if (w.bridge_args.empty()) {
    return "channel.window declares no bridgeArgs: how the agent's channel is pointed at the "
           "window is the program's own word";
  }
  // The token must be named on both sides or on neither. With --token={token} in controlArgs, a
  // {token} in bridgeArgs or in an env value satisfies the pair; a window without any token passes
  // as well.
  bool window_token = Contains(w.control_args, "{token}");
  bool bridge_token = Contains(w.bridge_args, "{token}") ||
                      std::any_of(w.env.begin(), w.env.end(), [](const auto& kv) {
                        return kv.second.find("{token}") != std::string::npos;
                      });
  if (bridge_token && !window_token) {
    return "channel.window names {token} for the bridge but not in controlArgs: the program "
           "would mint its own token and the bridge would carry another";
  }
  if (window_token && !bridge_token) {
    return "channel.window takes {token} in controlArgs but the bridge names none: the window "
           "would wait for a token the bridge never presents";
  }
  bool flags = !Blank(w.read_flag) || !Blank(w.write_flag);
  if (w.unconfined && flags) return "channel.window declares root flags and unconfined at once";
  // A confined module may have an unconfined window, but not the reverse. Past this point the
  // window needs either a root flag or its own unconfined mark.
  if (m.unconfined && !w.unconfined) {
    return "the module is unconfined but its window claims to be confined";
  }
  if (!w.unconfined && !flags) {
    return "channel.window declares neither root flags nor \"unconfined\": the window would be "
           "wider than the channel and nothing would say so";
  }
  return {};
}

// Accepts a name that stays a single path component. The leading dot test also covers "." and
// "..", so joining the name to the root cannot climb out of it.
bool PlainName(std::string_view name) {
  if (name.empty() || name.starts_with(".")) return false;
  for (char c : name) {
    if (c == '\0' || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

base::Result<fs::path> Remove(const fs::path& root, std::string_view id) {
  if (!PlainName(id)) return std::unexpected(base::Error(kErrBadModuleName));
  if (id == "core") return std::unexpected(base::Error(kErrReservedName));
  fs::path dir = root / std::string(id);
  std::error_code ec;
  // The status is taken without following links, so a link in the root counts as not installed and
  // its target is left alone.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) {
    return std::unexpected(base::Error(kErrNotInstalled));
  }
  fs::remove_all(dir, ec);
  if (ec) return std::unexpected(base::MakeError("remove {}: {}", dir.string(), ec.message()));
  return dir;
}

base::Result<Entry> Install(const fs::path& root, const fs::path& src_in) {
  fs::path src = src_in.lexically_normal();
  // A trailing slash is dropped so that the last component can serve as the module name:
  // /tmp/view/ gives view.
  if (!src.has_filename()) src = src.parent_path();
  std::string name = src.filename().string();
  if (!PlainName(name) || name == "..") return std::unexpected(base::Error(kErrBadModuleName));
  if (name == "core") return std::unexpected(base::Error(kErrReservedName));
  std::error_code ec;
  if (!fs::is_directory(src, ec)) return std::unexpected(base::Error(kErrNotAModule));
  ManifestRead read = ReadManifestOf(src);
  // Checked before anything is copied, since under the folder's name this module would end up in
  // the error state.
  if (read.claimed && !read.manifest.id.empty() && read.manifest.id != name) {
    return std::unexpected(base::Error(kErrBadModuleName));
  }
  if (!ClaimsToBeModule(src)) return std::unexpected(base::Error(kErrNotAModule));
  fs::path dst = root / name;
  // Links are not followed here, so even a dangling link under that name blocks the install.
  if (fs::exists(fs::symlink_status(dst, ec)))
    return std::unexpected(base::Error(kErrAlreadyThere));
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(base::MakeError("mkdir {}: {}", root.string(), ec.message()));
  auto copied = CopyTree(src, dst);
  auto discard = [&] {
    std::error_code rm_ec;
    fs::remove_all(dst, rm_ec);
  };
  if (!copied) {
    // A folder that was there before the copy began is not ours to delete.
    if (!copied.error().What().starts_with("mkdir ")) discard();
    return std::unexpected(copied.error());
  }
  // The copy is judged by the same code that List uses, so an install succeeds just when the
  // module would be listed as ok. A window problem alone does not undo it.
  auto entry = ModuleEntry(root, name);
  if (!entry) {
    discard();
    return std::unexpected(base::Error(kErrNotAModule));
  }
  if (entry->state == "error") {
    discard();
    return std::unexpected(base::Error(
        kErrModuleUnusable, fmt::format("{}: {}", kErrModuleUnusable.text, entry->reason)));
  }
  return *entry;
}

// Decodes a percent-encoded relative path and returns it, or nothing when it is malformed or not
// plain. Decoding comes before the checks so that escaped characters are judged as what they stand
// for: a%2Fb becomes a/b, and %2e%2e/x becomes ../x and is refused.
std::optional<std::string> FilePath(std::string_view rest) {
  std::string decoded;
  decoded.reserve(rest.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      decoded += rest[i];
      continue;
    }
    // Two digits must follow the sign: "%41" has size 3 and passes at i = 0, while "a%4" fails
    // since 1 + 2 reaches its size.
    if (i + 2 >= rest.size()) return std::nullopt;
    int hi = hex(rest[i + 1]), lo = hex(rest[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    decoded += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  std::replace(decoded.begin(), decoded.end(), '\\', '/');
  if (decoded.empty() || decoded.find('\0') != std::string::npos || decoded.starts_with("/")) {
    return std::nullopt;
  }
  size_t start = 0;
  while (true) {
    size_t slash = decoded.find('/', start);
    std::string_view seg = std::string_view(decoded).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    // Empty segments rule out a//b and a trailing slash; the dot test rules out "..", "." and
    // hidden names at any depth.
    if (seg.empty() || seg.starts_with(".")) return std::nullopt;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return decoded;
}

// Goes by the extension alone, ignoring ASCII case. An unknown or missing extension gives an empty
// view, which the caller has to handle.
std::string_view ContentType(std::string_view path) {
  std::string ext = LowerExt(path);
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".wasm") return "application/wasm";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".webmanifest") return "application/manifest+json; charset=utf-8";
  return {};
}

}  // namespace quorel::modules
