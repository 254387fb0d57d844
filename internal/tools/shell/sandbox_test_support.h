#pragma once
// What the sandbox's tests share: commands run through the shell tools'
// runner under a sandbox or plainly, folders of their own outside /tmp, and
// variables set for one test.

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/landlock.h"
#include "internal/base/process.h"
#include "internal/permissions/permissions.h"
#include "internal/tools/files/confine.h"
#include "internal/tools/shell/sandbox.h"
#include "internal/tools/shell/shell_tools.h"

namespace quorel::tools::sandbox_testing {

// Why a sandbox of `mechanism` cannot start here; empty when it can.
inline std::string WhyUnavailable(SandboxMechanism mechanism) {
  if (mechanism == SandboxMechanism::kBubblewrap) {
    if (base::Result<> works = Sandbox::BubblewrapWorks(); !works) {
      return "bubblewrap cannot start here (are user namespaces available?): " +
             works.error().What();
    }
  } else if (mechanism == SandboxMechanism::kLandlock && base::LandlockAbi() == 0) {
    return "this kernel offers no Landlock";
  }
  return "";
}

// The name of a test of a mechanism ("bubblewrap", "landlock").
inline std::string MechanismTestName(const ::testing::TestParamInfo<SandboxMechanism>& info) {
  return std::string(MechanismName(info.param));
}

// Runs `command` with bash under `sandbox` at `level` for the workspace `ws`;
// what it printed on both streams (and its exit code in `exit_code`).
inline std::string RunIn(const Sandbox& sandbox, const std::filesystem::path& ws,
                         std::string_view command, SandboxLevel level, int* exit_code = nullptr) {
  base::Context ctx = WithWorkspace(base::Context::Background(), ws.string());
  ctx = WithSandbox(ctx, &sandbox);
  ctx = WithCommandGrant(
      ctx, CommandGrant{.mode = "auto", .approved = level == SandboxLevel::kWritable});
  ShellCommand shell;
  shell.argv = {ShellProgram(), "-c", std::string(command)};
  shell.dir = ws;
  base::Result<base::ProcessResult> run = RunModelCommand(ctx, shell);
  EXPECT_TRUE(run.has_value()) << run.error().What();
  if (run && exit_code != nullptr) *exit_code = run->exit_code;
  return run ? run->out + run->err : "";
}

// Whether the permission engine, with `sandbox`'s visible test, asks before
// `command` runs in "auto" mode for the workspace `ws`.
inline bool AsksInAuto(const Sandbox& sandbox, const std::filesystem::path& ws,
                       const std::string& command) {
  const permissions::Engine engine = permissions::New(
      {permissions::WithWorkspaceRoot(ws.string()),
       permissions::WithVisibleTest([](const base::Context& ctx,
                                       const std::vector<std::filesystem::path>& paths,
                                       const std::filesystem::path& workspace) {
         return SandboxFromContext(ctx).ReadOnlySees(paths, workspace);
       })});
  bool asked = false;
  base::Context ctx = WithSandbox(base::Context::Background(), &sandbox);
  ctx = permissions::WithPermissionCheck(
      ctx, [&](const base::Context&, const permissions::Request&) -> base::Result<bool> {
        asked = true;
        return true;
      });
  base::JsonWriter args;
  args.BeginObject().Field("command", command).EndObject();
  base::Result<bool> allowed =
      engine.Check(ctx, {.tool = "bash", .args = args.Take(), .mode = "auto"});
  EXPECT_TRUE(allowed.has_value()) << allowed.error().What();
  return asked;
}

// Runs `command` with bash outside any sandbox: that the fixture is real.
inline std::string RunPlain(std::string_view command) {
  base::ProcessOptions options;
  options.argv = {ShellProgram(), "-c", std::string(command)};
  base::Result<base::ProcessResult> run = base::RunProcess(base::Context::Background(), options);
  EXPECT_TRUE(run.has_value()) << run.error().What();
  return run ? run->out + run->err : "";
}

inline const char* LevelName(SandboxLevel level) {
  return level == SandboxLevel::kReadOnly ? "read-only" : "writable";
}

// A folder of the test's own outside /tmp (which read-only commands get empty
// in any case): under `base` (/var/tmp by default, the current folder where
// that is missing), removed with what it holds at the end. Empty path() when
// it cannot be made there.
class OutsideTmpDir {
 public:
  explicit OutsideTmpDir(const std::filesystem::path& base = "/var/tmp") {
    namespace fs = std::filesystem;
    std::string parent = fs::is_directory(base) ? base.string() : fs::current_path().string();
    std::string pattern = parent + "/quorel-sandbox-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
      return;
    }
    path_ = fs::canonical(pattern);
    // Open to others like a folder made under the usual umask: a program run
    // as root runs read-only commands as an unprivileged user.
    OpenToAll();
  }
  ~OutsideTmpDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  OutsideTmpDir(const OutsideTmpDir&) = delete;
  OutsideTmpDir& operator=(const OutsideTmpDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Open to everyone, like a shared volume, so that nothing but the
  // sandbox's rules keeps a command out.
  void OpenToAll() const {
    namespace fs = std::filesystem;
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  void Write(std::string_view relative, std::string_view content) const {
    std::filesystem::path file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }

 private:
  std::filesystem::path path_;
};

// Sets variables for the test and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace quorel::tools::sandbox_testing
