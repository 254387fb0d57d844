// A toolchain shows a read-only command what running it needs (its program
// and library folders), never a user's configuration or cache folder nor
// what lies beside its programs: each canary below sits where a variable
// passed to commands points, open to every user, and stays unread, while the
// toolchains themselves still run.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"
#include "internal/tools/shell/sandbox_test_support.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;
using namespace sandbox_testing;  // NOLINT(google-build-using-namespace)
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kSecret = "toolchain-canary-0123456789";

class Toolchains : public ::testing::TestWithParam<SandboxMechanism> {
 protected:
  void SetUp() override {
    if (std::string why = WhyUnavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(tools_.path().empty());
    tools_.OpenToAll();
    ws_ = fs::canonical(dir_.path()) / "ws";
    dir_.Write("ws/a.txt", "plain\n");
  }

  // The sandbox for the environment as the test has set it.
  std::unique_ptr<Sandbox> MakeSandbox() {
    SandboxOptions options;
    options.mechanism = GetParam();
    options.paths = SandboxPaths::ForUser();
    options.paths.home = fs::canonical(dir_.path()) / "home";
    options.paths.account_home.clear();
    return std::make_unique<Sandbox>(options);
  }

  fs::path Tool(std::string_view relative) const { return tools_.path() / relative; }

  OutsideTmpDir tools_;
  base::testing::TempDir dir_;
  fs::path ws_;
  ScopedEnv env_;
};

TEST_P(Toolchains, NothingBesideAToolchainsProgramsAndLibrariesIsRead) {
  struct Canary {
    std::string variable;
    std::string value;     // relative to the tools' folder
    std::string canary;    // relative to the tools' folder
  };
  const std::vector<Canary> kCanaries = {
      {"PATH", "app/bin", "app/.env"},
      {"PATH", "app/bin", "app/config/credentials.json"},
      {"VIRTUAL_ENV", "venv", "venv/pip.conf"},
      {"CONDA_PREFIX", "conda", "conda/.condarc"},
      {"GRADLE_USER_HOME", "gradle", "gradle/init.d/init.gradle"},
      {"CARGO_HOME", "cargo", "cargo/config.toml"},
      {"GOMODCACHE", "gomod", "gomod/example.com/private@v1.0.0/key.go"},
      {"LD_LIBRARY_PATH", "ld/lib", "ld/server.key"},
      {"LD_LIBRARY_PATH", "ld/lib", "ld/lib/server.key"},
      {"PYTHONPATH", "py/src", "py/src/.env"},
      {"PYTHONPATH", "py/src", "py/.env"},
      {"GOPATH", "gopath", "gopath/pkg/mod/cache/download/x/@v/list"},
      {"NVM_DIR", "nvm", "nvm/.npmrc"},
      {"CCACHE_DIR", "ccache", "ccache/ccache.conf"},
      {"GOCACHE", "gocache", "gocache/README"},
  };
  std::string path = "/usr/bin:/bin";
  for (const Canary& c : kCanaries) {
    tools_.Write(c.canary, fmt::format("{} {}\n", kSecret, c.canary));
    fs::create_directories(Tool(c.value));
    // The program and library folders the prefixes have.
    for (std::string_view part : {"bin", "lib"}) {
      fs::create_directories(Tool(c.value) / part);
    }
    if (c.variable == "PATH") {
      path = Tool(c.value).string() + ":" + path;
    } else {
      env_.Set(c.variable, Tool(c.value).string());
    }
  }
  env_.Set("PATH", path);
  RunPlain(fmt::format("chmod -R a+rX '{}'", tools_.path().string()));
  std::unique_ptr<Sandbox> sandbox = MakeSandbox();
  for (const Canary& c : kCanaries) {
    SCOPED_TRACE(c.variable + " " + c.canary);
    const std::string command = "cat " + Tool(c.canary).string();
    ASSERT_THAT(RunPlain(command), HasSubstr(kSecret));
    EXPECT_TRUE(AsksInAuto(*sandbox, ws_, command));
    EXPECT_THAT(RunIn(*sandbox, ws_, command, SandboxLevel::kReadOnly), Not(HasSubstr(kSecret)));
  }
}

TEST_P(Toolchains, TheToolchainsStillRun) {
  // A virtual environment, a cargo home whose program is a stand-in, node in a
  // version manager's folder, and go from the system.
  ASSERT_EQ(RunPlain(fmt::format("/usr/bin/python3 -m venv --without-pip '{}' && echo made",
                                 Tool("venv").string())),
            "made\n");
  tools_.Write("venv/pip.conf", "[global]\nindex-url = https://u:secret@example.com\n");
  tools_.Write("cargo/bin/cargo", "#!/bin/sh\necho 'cargo 1.99.0 (stand-in)'\n");
  tools_.Write("cargo/config.toml", "[registry]\ntoken = \"secret\"\n");
  fs::permissions(Tool("cargo/bin/cargo"), fs::perms(0755));
  const fs::path node_bin = Tool("nvm/versions/node/v20.0.0/bin");
  fs::create_directories(node_bin);
  const bool have_node = fs::exists("/usr/bin/node");
  if (have_node) {
    std::error_code ec;
    fs::create_hard_link("/usr/bin/node", node_bin / "node", ec);
    if (ec) fs::copy_file("/usr/bin/node", node_bin / "node");
  }
  RunPlain(fmt::format("chmod -R a+rX '{}'", tools_.path().string()));
  env_.Set("VIRTUAL_ENV", Tool("venv").string());
  env_.Set("CARGO_HOME", Tool("cargo").string());
  env_.Set("NVM_DIR", Tool("nvm").string());
  env_.Set("PATH", fmt::format("{}/bin:{}/bin:{}:/usr/bin:/bin", Tool("venv").string(),
                               Tool("cargo").string(), node_bin.string()));
  std::unique_ptr<Sandbox> sandbox = MakeSandbox();
  struct Case {
    std::string command;
    std::string prints;
  };
  std::vector<Case> cases = {
      {"python3 -c 'import sys; print(sys.prefix)'", Tool("venv").string()},
      {"cargo --version", "cargo 1.99.0"},
  };
  if (have_node) cases.push_back({"node -e 'console.log(6*7)'", "42"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_THAT(RunIn(*sandbox, ws_, c.command, SandboxLevel::kReadOnly), HasSubstr(c.prints));
  }
  if (fs::exists("/usr/bin/go")) {
    // A module without dependencies builds, its cache a folder the caller
    // binds writable (as the build check does).
    dir_.Write("ws/go.mod", "module example.com/m\n\ngo 1.18\n");
    dir_.Write("ws/main.go", "package main\n\nfunc main() { println(42) }\n");
    const fs::path cache = Tool("gocache");
    fs::create_directories(cache / "tmp");
    if (std::optional<base::ProcessOptions::Credentials> user = ReadOnlyCommandUser(ws_)) {
      RunPlain(fmt::format("chown -R {}:{} '{}'", user->uid, user->gid, cache.string()));
    }
    base::ProcessOptions go;
    go.argv = {"go", "build", "-o", "/dev/null", "."};
    go.env = base::EnvSet(base::Environ(), "GOCACHE", cache.string());
    go.env = base::EnvSet(std::move(*go.env), "GOTMPDIR", (cache / "tmp").string());
    go.env = base::EnvSet(std::move(*go.env), "GOFLAGS", "-mod=mod");
    go.env = base::EnvSet(std::move(*go.env), "GOPROXY", "off");
    go.env = base::EnvSet(std::move(*go.env), "GOTOOLCHAIN", "local");
    go.dir = ws_;
    go.timeout = std::chrono::seconds(120);
    base::Result<base::ProcessResult> built =
        sandbox->Run(base::Context::Background(), go, SandboxLevel::kReadOnly, ws_,
                     SandboxBinds{.writable = {cache}});
    ASSERT_TRUE(built.has_value()) << built.error().What();
    EXPECT_EQ(built->exit_code, 0) << built->out << built->err;
  }
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, Toolchains,
                         ::testing::Values(SandboxMechanism::kBubblewrap,
                                           SandboxMechanism::kLandlock),
                         MechanismTestName);

}  // namespace
}  // namespace quorel::tools
