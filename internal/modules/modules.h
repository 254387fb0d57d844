#pragma once
// Module folders: where the modules root lies, how one folder becomes a
// listed module, listing, lookup, installing by copying a folder tree,
// removing, and the mapping of a page address to a file of a module. Plain
// functions over the file system: no state, every call reads afresh; any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/modules/manifest.h"

namespace quorel::modules {

inline constexpr base::ErrorId kErrNotAModule{"modules: folder is not a module"};
inline constexpr base::ErrorId kErrAlreadyThere{"modules: that module is already installed"};
inline constexpr base::ErrorId kErrNotInstalled{"modules: no such installed module"};
inline constexpr base::ErrorId kErrBadModuleName{"modules: module name is not a plain folder name"};
inline constexpr base::ErrorId kErrNestedSymlink{"modules: module folder contains a symlink"};
inline constexpr base::ErrorId kErrModuleUnusable{"modules: installed module cannot be used"};
inline constexpr base::ErrorId kErrReservedName{"modules: that name belongs to the core engine"};

// The window part of a listed app module; the module service fills the live fields.
struct EntryWindow {
  bool open = false;
  int port = 0;
  bool bridged = false;
  std::string document{};
  bool unconfined = false;
  bool can_show = false;
  bool can_preview = false;
};

// One listed module as the page sees it.
struct Entry {
  std::string id{};
  std::string title{};
  std::string icon{};
  std::string entry{};  // the page, relative to the module folder; empty: none
  std::string kind{};
  std::vector<std::string> formats{};
  std::string state{};  // "ok" or "error"
  std::string reason{};
  bool unconfined = false;
  std::vector<std::string> recent{};
  std::optional<EntryWindow> window{};
  std::string window_reason{};
};

// The record as JSON, keys in the order of the page's contract, empty ones left out.
nlohmann::json EntryJson(const Entry& entry);

// QUOREL_MODULES_DIR (trimmed) when set, else $XDG_DATA_HOME/quorel/modules,
// else ~/.local/share/quorel/modules. Not created here.
std::filesystem::path Root();
// "handlers.json" beside the modules root.
std::filesystem::path ChoicePath(const std::filesystem::path& root);

// Every module of the root by id in byte order; a missing root lists nothing.
std::vector<Entry> List(const std::filesystem::path& root);

struct Found {
  std::filesystem::path dir;
  Entry entry;
};
// The module with exactly this id, whatever its state.
std::optional<Found> Find(const std::filesystem::path& root, std::string_view id);

// The full manifest of a module folder (an empty one when it has none or it
// cannot be read; Find tells whether the module is usable).
Manifest ReadManifest(const std::filesystem::path& dir);

// Copies the module folder `src` into the root. Errors: kErrBadModuleName,
// kErrReservedName, kErrNotAModule, kErrAlreadyThere, kErrNestedSymlink,
// kErrModuleUnusable (wrapped with the reason) or the file system's own.
// Nothing is left behind after a failure.
base::Result<Entry> Install(const std::filesystem::path& root, const std::filesystem::path& src);
// Deletes an installed module's folder and returns its path.
base::Result<std::filesystem::path> Remove(const std::filesystem::path& root, std::string_view id);

// Why an app module's window cannot be opened (or its channel bridged to
// it), or empty when it can.
std::string WindowCheck(const Manifest& manifest);

// The path of a page address (decoded once by the HTTP layer, less its
// leading "/") relative to the module folder, or nothing when the address
// names no plain file path inside it.
std::optional<std::string> FilePath(std::string_view rest);
// The media type for a file name, or empty.
std::string_view ContentType(std::string_view path);

// Whether `name` can be a module folder's name.
bool PlainName(std::string_view name);

}  // namespace quorel::modules
