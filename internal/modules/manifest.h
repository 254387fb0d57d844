#pragma once
// The manifest of a module, the file "module.json" in its folder: the one
// definition of that format. Keys are matched without regard to case, unknown
// keys are ignored, every key may be absent.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace quorel::modules {

// How an app module's own window is started and how its channel is bridged to it.
struct WindowSpec {
  std::vector<std::string> control_args;  // "{port}", "{file}", "{token}" replaced
  std::vector<std::string> bridge_args;   // "{port}", "{token}" replaced
  std::string open_tool;
  std::string preview_tool;
  std::string preview_args_json;           // the preview tool's arguments (a JSON object), or empty
  std::map<std::string, std::string> env;  // "{token}" in values replaced
  bool unconfined = false;
  std::string read_flag;
  std::string write_flag;
};

// An app module's MCP channel (its headless program) and its window.
struct Channel {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string gui;
  std::string read_flag;
  std::string write_flag;
  std::optional<WindowSpec> window;
};

struct Roots {
  std::vector<std::string> read;   // trimmed
  std::vector<std::string> write;  // trimmed
};

struct Manifest {
  std::string id;
  std::string title;
  std::string icon;
  std::string entry;
  std::string kind;
  std::vector<std::string> formats;
  std::optional<Channel> channel;
  std::optional<Roots> roots;
  bool unconfined = false;
};

// Decodes a manifest's text. A type that does not fit its key, or text that
// is no JSON object, is an error (nothing of a partly decoded file is kept).
base::Result<Manifest> ParseManifest(std::string_view text);

}  // namespace quorel::modules
