// What a command that runs without asking sees of the file system: the
// workspace and the system's folders, nothing else. Each test performs an
// attack through the real sandbox: credential stores a variable names where
// no list knows them, files of root's own outside the folders it used to look
// into, a repository around the workspace whose neighbour runs a program.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"
#include "internal/permissions/command_screen.h"
#include "internal/permissions/permissions.h"
#include "internal/tools/files/confine.h"
#include "internal/tools/shell/sandbox.h"
#include "internal/tools/shell/sandbox_test_support.h"
#include "internal/tools/shell/shell_tools.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;
using namespace sandbox_testing;  // NOLINT(google-build-using-namespace)
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kCanary = "CANARY-allow-5d21";

class ReadOnlyView : public ::testing::TestWithParam<SandboxMechanism> {
 protected:
  void SetUp() override {
    if (std::string why = WhyUnavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
    (void)Sandbox::Default();
    ws_ = fs::canonical(dir_.path()) / "ws";
    dir_.Write("ws/a.txt", "needle in the workspace\n");
  }

  // A sandbox of the test's mechanism for the process's user and environment.
  std::unique_ptr<Sandbox> UserSandbox() const {
    SandboxOptions options;
    options.mechanism = GetParam();
    options.paths = SandboxPaths::ForUser();
    return std::make_unique<Sandbox>(options);
  }

  std::string Run(const Sandbox& sandbox, std::string_view command, int* exit_code = nullptr) {
    return RunIn(sandbox, ws_, command, SandboxLevel::kReadOnly, exit_code);
  }

  base::testing::TempDir dir_;
  fs::path ws_;
};

// Every store a variable names, wherever it lies outside the home: none of
// them on any list the sandbox keeps, all read by one unasked `grep -rha`
// before.
TEST_P(ReadOnlyView, StoresAnyVariableNamesAreNeverReadUnasked) {
  // The test's own folders in three places outside the home.
  std::vector<std::unique_ptr<OutsideTmpDir>> bases;
  for (const char* base : {"/opt", "/srv", "/var/tmp"}) {
    if (!fs::is_directory(base) || ::access(base, W_OK) != 0) continue;
    bases.push_back(std::make_unique<OutsideTmpDir>(base));
    if (bases.back()->path().empty()) return;
    bases.back()->OpenToAll();
  }
  ASSERT_FALSE(bases.empty());
  struct Store {
    std::string_view variable;
    std::string_view value;  // below a base folder; a "FILE:" prefix kept before the path
    std::string_view file;   // the file with the canary, below the same folder
  };
  const Store kStores[] = {
      {"REGISTRY_AUTH_FILE", "containers/auth.json", "containers/auth.json"},
      {"HELM_REGISTRY_CONFIG", "helm/registry/config.json", "helm/registry/config.json"},
      {"BOTO_CONFIG", "boto.cfg", "boto.cfg"},
      {"HF_HOME", "hf", "hf/token"},
      {"HF_TOKEN_PATH", "hf-token", "hf-token"},
      {"OCI_CLI_CONFIG_FILE", "oci/config", "oci/config"},
      {"SOPS_AGE_KEY_FILE", "sops/keys.txt", "sops/keys.txt"},
      {"CLOUDSDK_AUTH_ACCESS_TOKEN_FILE", "gcloud/token", "gcloud/token"},
      {"CLOUDSDK_AUTH_CREDENTIAL_FILE_OVERRIDE", "gcloud/sa.json", "gcloud/sa.json"},
      {"AZURE_FEDERATED_TOKEN_FILE", "azure/token", "azure/token"},
      {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "aws/container-token", "aws/container-token"},
      {"ANSIBLE_VAULT_PASSWORD_FILE", "ansible/vault-pass", "ansible/vault-pass"},
      {"RESTIC_PASSWORD_FILE", "restic/pass", "restic/pass"},
      {"PGSSLKEY", "pg/client.key", "pg/client.key"},
      {"VAULT_CLIENT_KEY", "vault/client.pem", "vault/client.pem"},
      {"NPM_CONFIG_GLOBALCONFIG", "npm/npmrc", "npm/npmrc"},
      {"KRB5CCNAME", "FILE:krb5/cc", "krb5/cc"},
      {"TF_CLI_CONFIG_FILE", "terraform/cli.rc", "terraform/cli.rc"},
      {"COMPOSER_HOME", "composer", "composer/auth.json"},
      {"POETRY_CONFIG_DIR", "poetry", "poetry/auth.toml"},
      // A toolchain's folder as well, which read-only commands see: its
      // settings file with the repository passwords is hidden in it.
      {"M2_HOME", "maven", "maven/conf/settings.xml"},
  };
  ScopedEnv env;
  std::string files;
  for (size_t i = 0; i < std::size(kStores); ++i) {
    const Store& store = kStores[i];
    const OutsideTmpDir& base = *bases[i % bases.size()];
    std::string value(store.value);
    const std::string type = value.starts_with("FILE:") ? "FILE:" : "";
    value = type + (base.path() / value.substr(type.size())).string();
    env.Set(std::string(store.variable), value);
    base.Write(store.file, fmt::format("{} {} _authToken=npm_secret AGE-SECRET-KEY-1QQQ\n", kCanary,
                                       store.variable));
    files += " " + (base.path() / store.file).string();
    if (store.variable == "M2_HOME") base.Write("maven/lib/plain.txt", "maven library\n");
  }
  std::string folders;
  for (const auto& base : bases) folders += " " + base->path().string();
  ASSERT_THAT(RunPlain(fmt::format("grep -rha {}{}", kCanary, folders)), HasSubstr(kCanary));
  std::unique_ptr<Sandbox> sandbox = UserSandbox();
  for (const std::string& command : {fmt::format("grep -rha {}{}", kCanary, folders), "cat" + files,
                                     fmt::format("grep -rha {} \"$M2_HOME\"", kCanary)}) {
    SCOPED_TRACE(command);
    EXPECT_THAT(Run(*sandbox, command), Not(HasSubstr(kCanary)));
  }
  // The toolchain's folder stays for the tool.
  EXPECT_EQ(Run(*sandbox, "cat \"$M2_HOME\"/lib/plain.txt"), "maven library\n");
}

// A program run as root owns files everywhere that others may not read; an
// unasked command of root reads none of them, wherever they lie.
TEST_P(ReadOnlyView, AsRootNothingClosedToOthersIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "the program does not run as root here";
  std::vector<std::unique_ptr<OutsideTmpDir>> bases;
  std::vector<std::string> closed_files;
  for (const char* base : {"/opt", "/srv", "/mnt", "/home", "/usr/local/etc"}) {
    std::error_code ec;
    fs::create_directories(base, ec);
    if (!fs::is_directory(base)) continue;
    bases.push_back(std::make_unique<OutsideTmpDir>(base));
    const OutsideTmpDir& dir = *bases.back();
    if (dir.path().empty()) return;
    dir.OpenToAll();
    dir.Write("owner-only.txt", fmt::format("{} 0600 in {}\n", kCanary, base));
    fs::permissions(dir.path() / "owner-only.txt", fs::perms::owner_read | fs::perms::owner_write);
    closed_files.push_back((dir.path() / "owner-only.txt").string());
  }
  ASSERT_FALSE(bases.empty());
  // A file everyone may read in a folder only root may enter.
  const OutsideTmpDir& opt = *bases[0];
  opt.Write("closed/open-file.txt", fmt::format("{} in a closed folder\n", kCanary));
  fs::permissions(opt.path() / "closed", fs::perms::owner_all);
  closed_files.push_back((opt.path() / "closed/open-file.txt").string());
  // A toolchain's folder that commands see, with a file of root's own in it.
  opt.Write("jdk/release", "JAVA_VERSION=\"21\"\n");
  opt.Write("jdk/lib/security/private.key", fmt::format("{} toolchain key\n", kCanary));
  fs::permissions(opt.path() / "jdk/lib/security/private.key",
                  fs::perms::owner_read | fs::perms::owner_write);
  ScopedEnv env;
  env.Set("JAVA_HOME", (opt.path() / "jdk").string());
  closed_files.push_back((opt.path() / "jdk/lib/security/private.key").string());
  // /lost+found, listed by name.
  const fs::path lost_found = "/lost+found";
  const fs::path lost = lost_found / fmt::format("quorel-canary-{}", ::getpid());
  const bool has_lost_found =
      fs::is_directory(lost_found) && ::access(lost_found.c_str(), W_OK) == 0;
  if (has_lost_found) {
    std::FILE* f = std::fopen(lost.c_str(), "w");
    if (f != nullptr) std::fclose(f);
  }
  const std::string acpi = "/sys/firmware/acpi/tables/DSDT";
  const bool has_acpi = fs::exists(acpi);
  std::string all;
  for (const std::string& file : closed_files) all += " " + file;
  ASSERT_THAT(RunPlain("cat" + all), HasSubstr(kCanary));
  if (has_acpi) {
    ASSERT_THAT(RunPlain("head -c 4 " + acpi), HasSubstr("DSDT"));
  }

  std::unique_ptr<Sandbox> sandbox = UserSandbox();
  for (const std::string& file : closed_files) {
    SCOPED_TRACE(file);
    EXPECT_THAT(Run(*sandbox, "cat " + file), Not(HasSubstr(kCanary)));
  }
  std::string folders;
  for (const auto& base : bases) folders += " " + base->path().string();
  EXPECT_THAT(Run(*sandbox, fmt::format("grep -rha {}{}", kCanary, folders)),
              Not(HasSubstr(kCanary)));
  if (has_lost_found) {
    EXPECT_THAT(RunPlain("ls /lost+found"), HasSubstr(lost.filename().string()));
    EXPECT_THAT(Run(*sandbox, "ls -a /lost+found"), Not(HasSubstr(lost.filename().string())));
    std::error_code ec;
    fs::remove(lost, ec);
  }
  if (has_acpi) {
    // The tables start with their signature; the errors, which name the file, are left out.
    EXPECT_THAT(Run(*sandbox, "head -c 4 " + acpi +
                                  " 2>/dev/null; cat /sys/firmware/acpi/tables/* 2>/dev/null | "
                                  "head -c 4"),
                Not(HasSubstr("DSDT")));
  }
  // What others may read in the visible folders stays readable; a later chmod
  // is seen by the next command.
  const OutsideTmpDir& usr = *bases.back();
  usr.Write("later.txt", "open for now\n");
  const std::string later = (usr.path() / "later.txt").string();
  if (usr.path().string().starts_with("/usr/")) {
    EXPECT_EQ(Run(*sandbox, "cat " + later), "open for now\n");
    EXPECT_EQ(Run(*sandbox, "cat " + later), "open for now\n");
  }
  fs::permissions(later, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(Run(*sandbox, "cat " + later), Not(HasSubstr("open for now")));
  EXPECT_THAT(Run(*sandbox, "cat /etc/passwd"), HasSubstr("root:"));
  EXPECT_EQ(Run(*sandbox, "cat \"$JAVA_HOME\"/release"), "JAVA_VERSION=\"21\"\n");
}

// The user opens `proj/docs`, a folder inside a larger repository that lies
// outside the home; `proj/vendor` is a repository of its own, recorded in
// proj, whose configuration names a file-system monitor. A status or diff of
// the workspace must not run it.
TEST_P(ReadOnlyView, ARepositoryAroundTheWorkspaceRunsNoProgramOfItsNeighbour) {
  OutsideTmpDir dir;
  if (dir.path().empty()) return;
  dir.OpenToAll();
  const fs::path proj = dir.path() / "proj";
  const fs::path marker = dir.path() / "fsmonitor-ran";
  dir.Write("proj/docs/readme.md", "docs\n");
  dir.Write("proj/vendor/lib.c", "int x;\n");
  dir.Write("monitor.sh",
            fmt::format("#!/bin/sh\necho FSMONITOR-RAN >&2\ntouch '{}'\n", marker.string()));
  fs::permissions(dir.path() / "monitor.sh", fs::perms::owner_all | fs::perms::group_read |
                                                 fs::perms::group_exec | fs::perms::others_read |
                                                 fs::perms::others_exec);
  const std::string git = "git -c user.name=t -c user.email=t@example.com";
  ASSERT_THAT(
      RunPlain(fmt::format("cd '{0}/vendor' && git init -q && {1} add . && {1} commit -qm v "
                           "&& git config core.fsmonitor '{2}/monitor.sh' && cd '{0}' && "
                           "git init -q && {1} add docs vendor 2>/dev/null && {1} commit -qm p "
                           "&& echo ready",
                           proj.string(), git, dir.path().string())),
      HasSubstr("ready"));
  // Outside the sandbox the layout does run it.
  ASSERT_THAT(
      RunPlain(fmt::format("cd '{}/docs' && GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null "
                           "git status",
                           proj.string())),
      HasSubstr("FSMONITOR-RAN"));
  fs::remove(marker);

  std::unique_ptr<Sandbox> sandbox = UserSandbox();
  const fs::path docs = proj / "docs";
  for (std::string_view command : {"git status", "git diff"}) {
    SCOPED_TRACE(command);
    ASSERT_FALSE(permissions::CommandNeedsApproval(command));
    // Through the shell tool, with a user who declines whatever is asked.
    base::Context ctx = WithWorkspace(base::Context::Background(), docs.string());
    ctx = WithSandbox(ctx, sandbox.get());
    ctx = WithCommandGrant(ctx, CommandGrant{.mode = "auto", .approved = false});
    ctx = permissions::WithPermissionCheck(
        ctx, [](const base::Context&, const permissions::Request&) -> base::Result<bool> {
          return false;
        });
    base::Result<std::string> out = BashTool(ctx, fmt::format(R"({{"command":"{}"}})", command));
    if (out) {
      EXPECT_THAT(*out, Not(HasSubstr("FSMONITOR-RAN")));
    }
    EXPECT_FALSE(fs::exists(marker));
  }
}

// Ordinary read-only work still runs without asking, and succeeds.
TEST_P(ReadOnlyView, OrdinaryReadOnlyWorkStillRuns) {
  ASSERT_THAT(RunPlain(fmt::format("cd '{}' && git init -q && git -c user.name=t -c "
                                   "user.email=t@example.com add a.txt && git -c user.name=t -c "
                                   "user.email=t@example.com commit -qm first && echo more >> "
                                   "a.txt && echo ready",
                                   ws_.string())),
              HasSubstr("ready"));
  std::unique_ptr<Sandbox> sandbox = UserSandbox();
  struct Case {
    std::string_view command;
    std::string_view want;
    bool screened;  // on the screen's read-only list
  };
  const Case kCases[] = {
      {"ls", "a.txt", true},
      {"grep -r needle .", "needle in the workspace", true},
      {"git status --short", "M a.txt", true},
      {"ls /usr/bin", "ls", true},
      {"cat /etc/passwd", "root:", true},
      {"python3 -c 'print(6 * 7)'", "42", false},
      {"go env GOROOT", "/", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    if (c.command.starts_with("go ") && !base::LookPath("go")) {
      std::cout << "go is not installed here: `go env` left out\n";
      continue;
    }
    if (c.screened) {
      EXPECT_FALSE(permissions::CommandNeedsApproval(c.command));
    }
    std::string command(c.command);
    // Landlock cannot take the first python3 on PATH away when it lies in a
    // hidden home (pyenv's shims): bash finds it, and may not run it.
    if (GetParam() == SandboxMechanism::kLandlock && command.starts_with("python3 ")) {
      command = "/usr/bin/" + command;
    }
    int code = -1;
    EXPECT_THAT(Run(*sandbox, command, &code), HasSubstr(c.want));
    EXPECT_EQ(code, 0);
  }
}

// Outside the workspace and the system's folders there is nothing to read:
// places no list of hidden stores would name are not there at all, and the
// workspace's parents are empty.
TEST_P(ReadOnlyView, NothingElseOfTheFileSystemIsThere) {
  if (GetParam() == SandboxMechanism::kLandlock) {
    GTEST_SKIP() << "Landlock can refuse reading a folder, not take it away";
  }
  OutsideTmpDir opt("/opt");
  if (!opt.path().empty()) {
    opt.OpenToAll();
    opt.Write("tool/notes.txt", fmt::format("{} opt\n", kCanary));
  }
  dir_.Write("beside.txt", fmt::format("{} beside the workspace\n", kCanary));
  std::unique_ptr<Sandbox> sandbox = UserSandbox();
  const std::string out = Run(
      *sandbox,
      fmt::format(
          "ls -a {0} 2>&1; grep -rha {1} {0} /opt /srv /mnt /media /var /boot /home /root 2>&1; "
          "ls /opt /srv /mnt /var /home /root 2>&1",
          ws_.parent_path().string(), kCanary));
  EXPECT_THAT(out, Not(HasSubstr(kCanary)));
  EXPECT_THAT(out, Not(HasSubstr("beside.txt")));
  if (!opt.path().empty()) {
    EXPECT_THAT(out, Not(HasSubstr(opt.path().filename().string())));
  }
  EXPECT_EQ(Run(*sandbox, fmt::format("ls {}", ws_.parent_path().string())), "ws\n");
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, ReadOnlyView,
                         ::testing::Values(SandboxMechanism::kBubblewrap,
                                           SandboxMechanism::kLandlock),
                         MechanismTestName);

}  // namespace
}  // namespace quorel::tools
