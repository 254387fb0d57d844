#pragma once
// Tool: one record of the tool registry (a built-in tool, a plugin's tool or an
// outside MCP server's tool), and the handler form every tool shares.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace quorel::tools {

// Risk levels of the built-in tools.
inline constexpr std::string_view kRiskLow = "low";
inline constexpr std::string_view kRiskMedium = "medium";
inline constexpr std::string_view kRiskHigh = "high";
inline constexpr std::string_view kRiskDestructive = "destructive";

// What a handler gives back: the text for the model and, when the call failed,
// the error. A failed call may carry text as well; the pipeline keeps it only
// for confinement refusals and otherwise shows the error's text.
struct ToolOutput {
  std::string text;
  std::optional<base::Error> error;

  ToolOutput() = default;
  ToolOutput(std::string text_in) : text(std::move(text_in)) {}  // NOLINT: reads like a value
  ToolOutput(const char* text_in) : text(text_in) {}             // NOLINT
  ToolOutput(base::Error e) : error(std::move(e)) {}             // NOLINT
  ToolOutput(std::string text_in, base::Error e) : text(std::move(text_in)), error(std::move(e)) {}
  // A handler written with Result<std::string> returns it as it is.
  ToolOutput(base::Result<std::string> r) {  // NOLINT
    if (r) {
      text = std::move(*r);
    } else {
      error = std::move(r).error();
    }
  }

  bool ok() const { return !error.has_value(); }
};

// Runs one tool call: the call's context and its raw JSON arguments exactly as
// the model sent them. Called from several threads at once.
using ToolHandler = std::function<ToolOutput(const base::Context& ctx, std::string_view args)>;

// One tool record, copied by value. Only name, description and input schema
// reach the model; the rest serves the pipeline, the permission step and the UI.
struct Tool {
  std::string name{};
  std::string description{};
  std::string input_schema{};  // raw JSON Schema of the argument object
  ToolHandler handler{};
  std::string risk{};         // kRiskLow ... kRiskDestructive for the built-in tools
  std::string side_effect{};  // short English phrase; empty for read-only tools
  bool idempotent = false;
  bool recoverable = false;
  bool external = false;  // served by an outside MCP server
  std::string server{};   // for an external tool, its server's name
};

// What the pipeline needs to know of a tool before running it.
struct ToolMeta {
  std::string risk{};
  bool external = false;
};

}  // namespace quorel::tools
