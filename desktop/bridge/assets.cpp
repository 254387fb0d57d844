/*
 * Resolves a request path to an embedded file by binary search, and picks a content type from the
 * path's last extension. The HTTP session calls the two in turn: the lookup first, then the type
 * of the path found.
 */
#include "desktop/bridge/assets.h"

#include <algorithm>
#include <utility>

namespace quorel::desktop {

const Asset* FindAsset(std::string_view path) {
  if (path == "/" || path.empty()) path = "/index.html";
  std::span<const Asset> all = EmbeddedAssets();
  // Relies on the table being in string_view order; an entry out of place could be missed. The
  // search yields the first path not less than the one asked for, hence the equality test after
  // it.
  auto it = std::lower_bound(all.begin(), all.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == all.end() || it->path != path) return nullptr;
  return &*it;
}

std::string_view ContentTypeFor(std::string_view path) {
  // Answers carry "nosniff", so a script or stylesheet type missing here would make browsers
  // refuse the file.
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".dic", "text/plain; charset=utf-8"},
      {".aff", "text/plain; charset=utf-8"},
  };
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot inside a directory name is no extension: in "/v1.2/readme" the dot is at 3 and the slash
  // at 5, so the fallback applies.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = path.substr(dot);
    for (const auto& [e, type] : kTypes) {
      // The match is exact and case-sensitive: "/app.js.map" gives ".map", while ".PNG" matches
      // nothing.
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace quorel::desktop
