/*
 * Controls and inspects what the store's tests run against. Environment changes are undone by
 * destructors, so objects that set the same variable have to be nested like scopes. git is started
 * through the filter the store's own code exports, GitEnv, which keeps variables set by a test
 * from swaying its checks. Most failures are reported through gtest, while the fork helper returns
 * a status that the caller has to check.
 */
#include "internal/checkpoint/testing/git_sandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/checkpoint/git_runner.h"

namespace quorel::checkpoint::testing {
namespace fs = std::filesystem;

// The old value is copied before the variable is changed, as the pointer from getenv may not
// outlive setenv. An unset variable leaves old_ empty, which differs from one set to "".
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string_view> value)
    : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), std::string(*value).c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

// dir_ is declared before the two variables, so the folder exists when they are set and they are
// restored before it is removed.
GitHome::GitHome(std::string_view gitconfig)
    : home_("HOME", dir_.path().string()), xdg_("XDG_CONFIG_HOME", (dir_ / ".config").string()) {
  WriteFile(dir_.path(), ".gitconfig", gitconfig);
}

std::string RunGit(const std::vector<std::string>& args, const fs::path& dir) {
  base::ProcessOptions options;
  options.argv.push_back("git");
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = GitEnv(base::Environ());
  options.dir = dir;
  options.stdout_cap = size_t{64} << 20;
  auto run = base::RunProcess(base::Context::Background(), options);
  // If git could not be run the result is empty. If it ran and failed, its output is still
  // returned. Either way the failure is recorded without ending the test.
  if (!run) {
    ADD_FAILURE() << "git: " << run.error().What();
    return {};
  }
  if (run->end != base::ProcessEnd::kExited || run->exit_code != 0) {
    ADD_FAILURE() << "git " << fmt::format("{}", fmt::join(args, " ")) << ": exit "
                  << run->exit_code << ": " << run->err;
  }
  return run->out;
}

std::string RunGitTrimmed(const std::vector<std::string>& args, const fs::path& dir) {
  return std::string(base::TrimSpace(RunGit(args, dir)));
}

void WriteFile(const fs::path& root, std::string_view relative, std::string_view content) {
  const fs::path path = root / fs::path(std::string(relative));
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

std::optional<std::string> ReadFile(const fs::path& root, std::string_view relative) {
  std::ifstream in(root / fs::path(std::string(relative)), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

void GenerateFiles(const fs::path& root, std::string_view prefix, int count,
                   std::string_view content) {
  constexpr int kPerFolder = 200;
  for (int i = 0; i < count; ++i) {
    // With 200 files to a folder, file 19999 goes to d099/f19999.txt. The folder is created at its
    // first file, when i is a multiple of 200.
    const fs::path folder = root / std::string(prefix) / fmt::format("d{:03}", i / kPerFolder);
    if (i % kPerFolder == 0) fs::create_directories(folder);
    const fs::path file = folder / fmt::format("f{:05}.txt", i);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << file;
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
  }
}

int RunUnprivileged(const std::vector<fs::path>& owned, const std::function<int()>& body) {
  constexpr uid_t kNobody = 65534;
  const bool root = geteuid() == 0;
  if (root) {
    // Ownership has to change before the fork, while the process is still root. lchown changes a
    // link itself, not its target.
    for (const fs::path& top : owned) {
      std::error_code ec;
      (void)lchown(top.c_str(), kNobody, kNobody);
      for (auto it = fs::recursive_directory_iterator(top, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        (void)lchown(it->path().c_str(), kNobody, kNobody);
      }
    }
  }
  const pid_t child = fork();
  if (child < 0) return 125;
  if (child == 0) {
    // The order matters: once the user id is given up, the process may no longer change its
    // groups.
    if (root && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
      _exit(125);
    }
    // _exit skips the destructors and exit handlers copied from the parent, which would otherwise
    // delete the parent's temporary folders.
    _exit(body());
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  // A child ended by signal 9 gives 128 + 9 = 137, as in a shell.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace quorel::checkpoint::testing
