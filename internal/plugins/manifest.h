#pragma once
// Manifest: the "plugin.json" of a plugin folder, which switches an optional
// feature on by its id, and the plugin's tab, sidebar entry, view and engine
// as the page shows them. Pure values and functions.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/result.h"

namespace quorel::plugins {

// The name of a plugin folder's manifest.
inline constexpr std::string_view kManifestFile = "plugin.json";
// Manifests larger than this are refused unread.
inline constexpr size_t kMaxManifestBytes = 1u << 20;

struct TabSpec {
  std::string label{};  // a translation key of the page
  int64_t position = 0;  // the order of plugins
  std::string icon{};
};

struct SidebarSpec {
  std::string label{};
  std::string icon{};
  std::string section{};
};

struct ViewSpec {
  std::string id{};
  std::string entry{};  // the view's script (never loaded by the page)
  std::string css{};    // its style sheet (never loaded by the page)
  std::string mount{};  // the name of the page's built-in view to mount
};

struct EngineSpec {
  std::string kind{};
  int64_t protocol = 0;
  std::string path{};
};

struct Manifest {
  std::string id{};  // required: the provider id the plugin activates
  std::string name{};
  std::string version{};
  std::string description{};
  std::string author{};
  std::string homepage{};
  std::vector<std::string> tools{};
  std::vector<std::string> api{};
  TabSpec tab{};
  SidebarSpec sidebar{};
  ViewSpec view{};
  std::optional<EngineSpec> engine{};

  // An engine section whose kind is not empty.
  bool HasEngine() const { return engine && !engine->kind.empty(); }
};

// Decodes a manifest: unknown keys are ignored, keys match in any letter case
// (an exact match first), null counts as absent. A value of the wrong type or
// text that is not JSON fails with the decoder's message; an empty id fails
// with kInvalidArgument.
base::Result<Manifest> ParseManifest(std::string_view data);
// Reads and decodes the file at `path`; a read error is returned as it is.
base::Result<Manifest> Load(const std::filesystem::path& path);

// The page's form: the keys above, "author" and "homepage" left out when
// empty, "engine" when absent and its "path" when empty.
nlohmann::ordered_json ToJson(const Manifest& m);
nlohmann::ordered_json ToJson(const std::vector<Manifest>& list);

}  // namespace quorel::plugins
