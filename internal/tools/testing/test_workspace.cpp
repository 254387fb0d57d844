/*
 * Builds the temporary workspace and gives its paths in link-free form.
 */
#include "internal/tools/testing/test_workspace.h"

#include "internal/tools/files/confine.h"

namespace quorel::tools::testing {

// Members initialise in declaration order, and each one here needs the one before it.
TestWorkspace::TestWorkspace()
    : root_(std::filesystem::canonical(dir_.path()).string()),
      ctx_(WithWorkspace(base::Context::Background(), root_)) {}

std::string TestWorkspace::Path(std::string_view relative) const {
  return root_ + "/" + std::string(relative);
}

std::string TestWorkspace::Write(std::string_view relative, std::string_view content) const {
  // Swaps the folder's own spelling for the resolved root: /tmp/w/a becomes /private/tmp/w/a when
  // /tmp is a link to /private/tmp.
  return dir_.Write(relative, content).string().replace(0, dir_.path().string().size(), root_);
}

std::string TestWorkspace::Read(std::string_view relative) const { return dir_.Read(relative); }

}  // namespace quorel::tools::testing
