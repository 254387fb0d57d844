/*
 * Each function wraps its value in a closure that copies it into the option record, so one option
 * can be applied to several records, and the later of two options of the same kind wins.
 */
#include "internal/agent/stream_option.h"

#include <utility>

namespace quorel::agent {

StreamOption WithIntent(std::string intent) {
  return [intent = std::move(intent)](StreamOptions& o) { o.intent = intent; };
}

StreamOption WithDisplayMode(std::string mode) {
  return [mode = std::move(mode)](StreamOptions& o) { o.display_mode = mode; };
}

StreamOption WithImages(std::vector<provider::MessageImage> images) {
  return [images = std::move(images)](StreamOptions& o) { o.images = images; };
}

}  // namespace quorel::agent
