#pragma once
// The local vision lane: an image described or read by a vision model of the
// local Ollama server through its own interface (model list and chat), so the
// image never leaves the machine. Nothing here fails towards the user: the
// model list degrades to empty and a call to unanswered, after a log line.
// Stateless and thread-safe.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"

namespace quorel::app {

inline constexpr std::string_view kOllamaURL = "http://localhost:11434";

struct LocalVisionOptions {
  std::string base_url{kOllamaURL};  // the server, without a path
  // The model list is asked with this bound, so a server that accepts the
  // connection but never answers does not stall every availability test.
  base::Duration list_timeout = std::chrono::seconds(2);
  base::Duration call_timeout = std::chrono::seconds(300);
};

// Model-name prefixes in order of preference; QUOREL_VISION_MODEL (a comma
// list) replaces them.
inline constexpr std::string_view kVisionModelPrefixes[] = {"quorel-solver-vlm-q4",
                                                            "quorel-solver-vlm-q8",
                                                            "qwen3.5:9b",
                                                            "qwen3-vl:2b",
                                                            "qwen3-vl",
                                                            "minicpm-v"};

// The installed models that list the "vision" capability, best first: by the
// prefixes in order (each model once), then, without QUOREL_VISION_MODEL,
// every other vision model in the server's order. Empty when the server
// cannot be reached or answers no model list.
std::vector<std::string> OllamaVisionModels(const base::Context& ctx,
                                            const LocalVisionOptions& options = {});

struct LocalVisionAnswer {
  std::string text;
  std::string model;
  bool answered = false;
};

// Sends the image (shrunk to at most 1100 pixels on its longer side) and the
// prompt to the best vision model; one retry on an empty answer, whose
// thinking text stands in when the content stays empty.
LocalVisionAnswer TryLocalVision(const base::Context& ctx, std::string_view image_base64,
                                 std::string_view prompt, const LocalVisionOptions& options = {});

}  // namespace quorel::app
