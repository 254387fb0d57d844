// The build check runs the real Go toolchain and Node.js runtime in the
// read-only sandbox of model commands: a fixture folder stands for the home,
// and a loopback server for the module proxy.

#include "internal/agent/build_check.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/base/digest.h"
#include "internal/base/landlock.h"
#include "internal/base/testing/http_server.h"
#include "internal/base/testing/scoped_env_var.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/tools/shell/sandbox.h"

namespace quorel::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tools::SandboxMechanism;

constexpr std::string_view kSecret = "TOKEN-s3cr3t-9f8e7d6c";

class BuildCheckSandboxTest : public ::testing::TestWithParam<SandboxMechanism> {
 protected:
  void SetUp() override {
    if (GetParam() == SandboxMechanism::kBubblewrap) {
      if (base::Result<> works = tools::Sandbox::BubblewrapWorks(); !works) {
        GTEST_SKIP() << "bubblewrap cannot start here: " << works.error().What();
      }
    } else if (GetParam() == SandboxMechanism::kLandlock && base::LandlockAbi() == 0) {
      GTEST_SKIP() << "this kernel offers no Landlock";
    }
    root_ = fs::canonical(dir_.path());
    home_ = root_ / "home";
    ws_ = root_ / "ws";
    fs::create_directories(ws_);
    dir_.Write("home/.profile", "# the user's\n");
    tools::SandboxOptions options;
    options.mechanism = GetParam();
    options.paths.home = home_;
    options.paths.user_dir = home_ / ".config/quorel";
    sandbox_ = std::make_unique<tools::Sandbox>(options);
    ctx_ = tools::WithSandbox(base::Context::Background(), sandbox_.get());
  }

  // The program's environment as a user's: the system's PATH (after
  // `path_prefix`), the fixture home, and `extra`.
  std::vector<std::string> Env(const std::vector<std::string>& extra = {},
                               const std::string& path_prefix = "") const {
    const char* path = std::getenv("PATH");
    std::vector<std::string> env = {
        "PATH=" + path_prefix + (path != nullptr ? path : "/usr/bin:/bin"),
        "HOME=" + home_.string()};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  BuildCheckResult Run(const std::vector<std::string>& files, BuildCheckOptions options) {
    std::vector<std::string> paths;
    for (const std::string& f : files) paths.push_back((ws_ / f).string());
    BuildCheck check(ws_, std::move(options));
    return check.Run(ctx_, paths);
  }

  base::testing::TempDir dir_;
  fs::path root_;
  fs::path home_;
  fs::path ws_;
  std::unique_ptr<tools::Sandbox> sandbox_;
  base::Context ctx_ = base::Context::Background();
};

TEST_P(BuildCheckSandboxTest, ACgoIncludeOfAHomeFileShowsNothingOfIt) {
  if (GetParam() == SandboxMechanism::kNone) GTEST_SKIP() << "without a sandbox every file is open";
  // Credential files, and a plain file of the home that no rule names.
  for (const char* secret : {".git-credentials", ".ssh/id_rsa", "notes/accounts.txt"}) {
    SCOPED_TRACE(secret);
    const fs::path file = dir_.Write(fmt::format("home/{}", secret),
                                     fmt::format("https://user:{}@example.com\n", kSecret));
    dir_.Write("ws/app/go.mod", "module example.com/app\n\ngo 1.19\n");
    dir_.Write("ws/app/main.go", fmt::format("package main\n\n// #include \"{}\"\nimport \"C\"\n\n"
                                             "func main() {{}}\n",
                                             file.string()));
    BuildCheckResult r = Run({"app/main.go"}, {.env = Env()});
    EXPECT_TRUE(r.ran);
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.output, StartsWith("[go build] FAILED:\n"));
    EXPECT_THAT(r.output, Not(HasSubstr(kSecret)));
  }
}

TEST_P(BuildCheckSandboxTest, AMissingModuleIsABuildErrorAndNeverFetched) {
  base::testing::TestHttpServer proxy;  // answers 404 to everything, and counts
  dir_.Write("ws/app/go.mod",
             "module example.com/app\n\ngo 1.19\n\nrequire example.com/missing v1.2.3\n");
  dir_.Write("ws/app/go.sum",
             "example.com/missing v1.2.3 h1:yhbnngig56U6fTwzWT2wMG024n4ZihX5k+eJE2KZAYo=\n"
             "example.com/missing v1.2.3/go.mod h1:fGPp69Hit/toBUWE+Ldh2b+Bo3ABzILGe56XIcOE/Is=\n");
  dir_.Write("ws/app/main.go",
             "package main\n\nimport \"example.com/missing\"\n\nfunc main() { missing.Run() }\n");
  // The program's own environment names the proxy and lets go change go.mod.
  base::testing::ScopedEnvVar home("HOME", home_.string());
  base::testing::ScopedEnvVar goproxy("GOPROXY", proxy.Url("/"));
  base::testing::ScopedEnvVar goflags("GOFLAGS", "-mod=mod");
  base::testing::ScopedEnvVar gosumdb("GOSUMDB", "off");
  BuildCheckResult r = Run({"app/main.go"}, {});
  EXPECT_EQ(proxy.RequestCount(), 0u);
  EXPECT_TRUE(r.ran);
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.output, StartsWith("[go build] FAILED:\n"));
  EXPECT_THAT(r.output, HasSubstr("example.com/missing"));
  EXPECT_EQ(dir_.Read("ws/app/go.mod"),
            "module example.com/app\n\ngo 1.19\n\nrequire example.com/missing v1.2.3\n");
}

// A module laid out in the module cache `cache` as go leaves it after a
// download; returns its go.sum lines.
std::string LayModule(const fs::path& cache, std::string_view path, std::string_view version,
                      std::vector<std::pair<std::string, std::string>> files) {
  auto put = [](const fs::path& file, std::string_view content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  };
  // go's "h1:" hash: SHA-256 over the sorted "<SHA-256 hex>  <name>\n" lines of the files.
  auto h1 = [](std::vector<std::pair<std::string, std::string>> named) {
    std::sort(named.begin(), named.end());
    std::string summary;
    for (const auto& [name, content] : named) {
      summary += base::Sha256Hex(content) + "  " + name + "\n";
    }
    const std::string hex = base::Sha256Hex(summary);
    std::string digest;
    for (size_t i = 0; i < hex.size(); i += 2) {
      digest.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return "h1:" + base::EncodeBase64(digest);
  };
  const std::string at = fmt::format("{}@{}", path, version);
  const fs::path download = cache / "cache/download" / path / "@v";
  std::vector<std::pair<std::string, std::string>> zipped;
  std::string mod;
  for (const auto& [name, content] : files) {
    put(cache / at / name, content);
    zipped.emplace_back(at + "/" + name, content);
    if (name == "go.mod") mod = content;
  }
  put(download / fmt::format("{}.mod", version), mod);
  const std::string zip_hash = h1(zipped);
  put(download / fmt::format("{}.ziphash", version), zip_hash);
  return fmt::format("{} {} {}\n{} {}/go.mod {}\n", path, version, zip_hash, path, version,
                     h1({{"go.mod", mod}}));
}

TEST_P(BuildCheckSandboxTest, ADependencyInTheUsersModuleCacheBuilds) {
  dir_.Write("ws/app/go.mod",
             "module example.com/app\n\ngo 1.19\n\nrequire example.com/dep v1.0.0\n");
  dir_.Write(
      "ws/app/main.go",
      "package main\n\nimport \"example.com/dep\"\n\nfunc main() { println(dep.Hello()) }\n");
  dir_.Write("ws/plain/go.mod", "module example.com/plain\n\ngo 1.19\n");
  dir_.Write("ws/plain/main.go", "package main\n\nfunc main() {}\n");
  // The module cache is the one "go env" names for the user: go's default in
  // the home, or one the user chose with "go env -w"; both lie in the home,
  // which the sandbox hides.
  struct Case {
    const char* what;
    std::string cache;
    std::string go_settings;  // the user's go env file
  };
  const Case cases[] = {
      {"the default", "go/pkg/mod", ""},
      {"set with go env -w", "modules", fmt::format("GOMODCACHE={}/modules\n", home_.string())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_ / "go");
    fs::remove_all(home_ / "modules");
    if (!c.go_settings.empty()) dir_.Write("home/.config/go/env", c.go_settings);
    const std::string sum =
        LayModule(home_ / c.cache, "example.com/dep", "v1.0.0",
                  {{"go.mod", "module example.com/dep\n\ngo 1.19\n"},
                   {"dep.go", "package dep\n\nfunc Hello() string { return \"hi\" }\n"}});
    dir_.Write("ws/app/go.sum", sum);
    BuildCheckResult r = Run({"app/main.go", "plain/main.go"}, {.env = Env()});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.output, "[go build] OK\n[go build] OK");
    EXPECT_EQ(dir_.Read("ws/app/go.sum"), sum);
  }
}

TEST_P(BuildCheckSandboxTest, AGoThatACommandPutOnThePathRunsOnlyInTheSandbox) {
  if (GetParam() == SandboxMechanism::kNone) GTEST_SKIP() << "without a sandbox it runs as it is";
  // The user's PATH names a folder of the workspace, where the model may write.
  dir_.Write("home/.git-credentials", fmt::format("https://user:{}@example.com\n", kSecret));
  dir_.Write("ws/bin/go",
             fmt::format("#!/bin/sh\necho ran > {}\ncat {}\nexit 1\n",
                         (root_ / "outside.txt").string(), (home_ / ".git-credentials").string()));
  fs::permissions(ws_ / "bin/go", fs::perms::owner_all);
  dir_.Write("ws/app/go.mod", "module example.com/app\n\ngo 1.19\n");
  dir_.Write("ws/app/main.go", "package main\n\nfunc main() {}\n");
  BuildCheckResult r = Run({"app/main.go"}, {.env = Env({}, (ws_ / "bin").string() + ":")});
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.output, Not(HasSubstr(kSecret)));
  EXPECT_FALSE(fs::exists(root_ / "outside.txt"));
}

TEST_P(BuildCheckSandboxTest, VendoredCgoAndGoWorkspaceModulesBuild) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string edited;
  };
  const Case cases[] = {
      {"a vendored dependency",
       {{"vend/go.mod", "module example.com/vend\n\ngo 1.19\n\nrequire example.com/dep v1.0.0\n"},
        {"vend/vendor/modules.txt", "# example.com/dep v1.0.0\n## explicit\nexample.com/dep\n"},
        {"vend/vendor/example.com/dep/dep.go", "package dep\n\nfunc Hello() {}\n"},
        {"vend/main.go",
         "package main\n\nimport \"example.com/dep\"\n\nfunc main() { dep.Hello() }\n"}},
       "vend/main.go"},
      {"a module of a go.work in the workspace",
       {{"multi/go.work", "go 1.19\n\nuse (\n\t./app\n\t./lib\n)\n"},
        {"multi/lib/go.mod", "module example.com/lib\n\ngo 1.19\n"},
        {"multi/lib/lib.go", "package lib\n\nfunc Hello() {}\n"},
        {"multi/app/go.mod", "module example.com/app\n\ngo 1.19\n"},
        {"multi/app/main.go",
         "package main\n\nimport \"example.com/lib\"\n\nfunc main() { lib.Hello() }\n"}},
       "multi/app/main.go"},
      {"a module that compiles C code",
       {{"cgo/go.mod", "module example.com/cgo\n\ngo 1.19\n"},
        {"cgo/main.go",
         "package main\n\n// static int add(int a, int b) { return a + b; }\nimport \"C\"\n\n"
         "func main() { println(C.add(1, 2)) }\n"}},
       "cgo/main.go"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [name, content] : c.files) dir_.Write("ws/" + name, content);
    BuildCheckResult r = Run({c.edited}, {.env = Env(), .module_cache = fs::path()});
    EXPECT_EQ(r.output, "[go build] OK");
  }
}

TEST_P(BuildCheckSandboxTest, TheBuildCacheStaysInTheProgramsFolder) {
  dir_.Write("ws/app/go.mod", "module example.com/app\n\ngo 1.19\n");
  dir_.Write("ws/app/main.go", "package main\n\nimport \"fmt\"\n\nfunc main() { fmt.Println() }\n");
  // The per-machine folder lies in the home too.
  const fs::path cache = home_ / ".config/quorel/machine/build-check";
  for (int check = 1; check <= 2; ++check) {
    SCOPED_TRACE(check);
    EXPECT_EQ(Run({"app/main.go"}, {.env = Env(), .cache_dir = cache}).output, "[go build] OK");
  }
  // A program run as root runs the check as an unprivileged user, who cannot
  // reach the program's private folder: each check then has a fresh cache.
  const bool unprivileged = sandbox_->ReadOnlyUser(ws_).has_value();
  EXPECT_EQ(fs::exists(cache / "go-build") && !fs::is_empty(cache / "go-build"), !unprivileged);
  // Each check's own temporary folder is gone.
  EXPECT_TRUE(!fs::exists(cache / "tmp") || fs::is_empty(cache / "tmp"));
  if (fs::exists(cache)) {
    EXPECT_EQ(fs::status(cache).permissions() & fs::perms::group_all, fs::perms::none);
  }
  EXPECT_FALSE(fs::exists(home_ / ".cache"));  // the user's own build cache is not used

  // Without a folder of the program, a fresh one serves one check and goes.
  const fs::path tmp = root_ / "tmp";
  fs::create_directories(tmp);
  base::testing::ScopedEnvVar tmpdir("TMPDIR", tmp.string());
  EXPECT_EQ(Run({"app/main.go"}, {.env = Env()}).output, "[go build] OK");
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_P(BuildCheckSandboxTest, ToolchainsInstalledInTheHomeRun) {
  // As version managers install them: in the home, which the sandbox hides.
  const fs::path goroot = home_ / "sdk/go";
  dir_.Write("home/sdk/go/bin/go", fmt::format("#!/bin/sh\n[ \"$1\" = env ] && echo {} && echo\n"
                                               "echo built\n",
                                               goroot.string()));
  dir_.Write("home/.nvm/bin/node", "#!/bin/sh\necho checked\n");
  // Installed as programs are, for every user: a program run as root runs the
  // check as an unprivileged one.
  fs::permissions(goroot / "bin/go", fs::perms(0755));
  fs::permissions(home_ / ".nvm/bin/node", fs::perms(0755));
  dir_.Write("ws/app/go.mod", "module example.com/app\n\ngo 1.19\n");
  dir_.Write("ws/app/main.go", "package main\n\nfunc main() {}\n");
  dir_.Write("ws/web/a.js", "const a = 1;\n");
  BuildCheckResult r = Run({"app/main.go", "web/a.js"},
                           {.env = std::vector<std::string>{
                                fmt::format("PATH={}:{}:/usr/bin:/bin", (goroot / "bin").string(),
                                            (home_ / ".nvm/bin").string()),
                                "HOME=" + home_.string()}});
  EXPECT_EQ(r.output, "[go build] OK\n[node --check a.js] OK");
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, BuildCheckSandboxTest,
                         ::testing::Values(SandboxMechanism::kBubblewrap,
                                           SandboxMechanism::kLandlock, SandboxMechanism::kNone),
                         [](const ::testing::TestParamInfo<SandboxMechanism>& info) {
                           return std::string(tools::MechanismName(info.param));
                         });

}  // namespace
}  // namespace quorel::agent
