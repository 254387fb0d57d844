#pragma once
// A depth-first walk of a folder tree in lexical order (names sorted by bytes
// within each folder), the start folder first, without following symbolic
// links. The search tools and the repository map are built on it.

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quorel::tools {

struct WalkEntry {
  std::string path;       // absolute: the root joined with `rel`
  std::string rel;        // relative to the root, "." for the root itself
  std::string_view name;  // the last element of `path`
  bool is_dir = false;    // a folder (a link to a folder is not one)
  bool is_symlink = false;
  int depth = 0;  // elements in `rel`; 0 for the root
};

enum class WalkAction {
  kContinue,  // go on (into the folder, for a folder)
  kSkipDir,   // do not enter this folder (for a file: go on)
  kStop,      // end the whole walk
};

// Called for an entry whose folder cannot be read or that vanished; returns
// what the walk does next (kSkipDir passes over it).
using WalkErrorFn = std::function<WalkAction(const WalkEntry& entry, const base::Error& error)>;

// Walks from `root`, calling `visit` for the root and every entry below it.
// The walk ends early when `visit` or `on_error` says kStop or when `ctx`
// ends. `root` must exist (an error for it goes to `on_error` as well).
void WalkTree(const base::Context& ctx, const std::string& root,
              const std::function<WalkAction(const WalkEntry&)>& visit,
              const WalkErrorFn& on_error);

}  // namespace quorel::tools
