#pragma once
// The page's files carried in the program, by their path below the page's
// root ("/index.html"), and the content type the server gives each.

#include <span>
#include <string_view>

namespace quorel::desktop {

struct Asset {
  std::string_view path;  // "/index.html", "/src/app.js"
  std::string_view data;
};

// Every embedded file, sorted by path.
std::span<const Asset> EmbeddedAssets();

// The file at `path` ("/" means "/index.html"); null when there is none.
const Asset* FindAsset(std::string_view path);

// The Content-Type for a file name, by its extension.
std::string_view ContentTypeFor(std::string_view path);

}  // namespace quorel::desktop
