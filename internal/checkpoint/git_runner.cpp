#include "internal/checkpoint/git_runner.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/base/text.h"

namespace quorel::checkpoint {
namespace {

// What the parsers read can be large (a status of 20,000 paths, a tree
// listing); what is only quoted in messages stays small.
constexpr size_t kStdoutCap = size_t{64} << 20;
constexpr size_t kStderrCap = size_t{64} << 10;

// Given before every command: the user's hooks never run for the private
// repository, names are printed as they are, no file-system monitor daemon is
// started for the workspace on our behalf, and the user's personal ignore and
// attribute files (read by default even without a global configuration) play
// no part: only the store's own exclusions and attributes count. Nothing is
// signed and no command goes down into the workspace's nested repositories.
// git hands these settings on to every git it starts, and they outrank any
// configuration file, so a repository of the workspace cannot turn them back.
const std::vector<std::string>& CommonOptions() {
  static const std::vector<std::string> kOptions = {
      "-c", "core.hooksPath=/dev/null",      "-c", "core.quotePath=false",
      "-c", "core.fsmonitor=false",          "-c", "core.excludesFile=/dev/null",
      "-c", "core.attributesFile=/dev/null", "-c", "commit.gpgSign=false",
      "-c", "submodule.recurse=false",       "-c", "diff.ignoreSubmodules=dirty",
  };
  return kOptions;
}

base::Error EndError(const base::ProcessResult& r) {
  switch (r.end) {
    case base::ProcessEnd::kTimedOut:
      return base::Error(base::kDeadlineExceeded);
    case base::ProcessEnd::kCancelled:
      return base::Error(base::kCancelled);
    case base::ProcessEnd::kSignaled:
      return base::MakeError("signal: {}", strsignal(r.signal));
    case base::ProcessEnd::kExited:
      break;
  }
  return base::MakeError("exit status {}", r.exit_code);
}

}  // namespace

GitRunner::GitRunner(std::string program, std::filesystem::path workspace)
    : program_(std::move(program)), workspace_(std::move(workspace)) {}

GitResult GitRunner::Run(const base::Context& ctx, const std::vector<std::string>& args) const {
  return Start(ctx, args, {});
}

GitResult GitRunner::Repo(const base::Context& ctx, const std::filesystem::path& repo,
                          const std::vector<std::string>& args) const {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back("--git-dir=" + repo.string());
  argv.insert(argv.end(), args.begin(), args.end());
  return Start(ctx, std::move(argv), workspace_);
}

GitResult GitRunner::WorkTree(const base::Context& ctx, const std::filesystem::path& repo,
                              const std::vector<std::string>& args) const {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 2);
  argv.push_back("--git-dir=" + repo.string());
  argv.push_back("--work-tree=" + workspace_.string());
  argv.insert(argv.end(), args.begin(), args.end());
  return Start(ctx, std::move(argv), workspace_);
}

GitResult GitRunner::WorkTreeIndexed(const base::Context& ctx, const std::filesystem::path& repo,
                                     std::string_view op,
                                     const std::vector<std::string>& args) const {
  GitResult first = WorkTree(ctx, repo, args);
  if (first.ok() || DeadlineHit(ctx, *first.error)) return first;
  if (first.combined.find("index.lock") == std::string::npos) return first;
  if (!ClearStaleIndexLock(repo, op)) return first;
  return WorkTree(ctx, repo, args);
}

GitResult GitRunner::Start(const base::Context& ctx, std::vector<std::string> args,
                           const std::filesystem::path& dir) const {
  base::ProcessOptions options;
  options.argv.reserve(args.size() + CommonOptions().size() + 1);
  options.argv.push_back(program_);
  options.argv.insert(options.argv.end(), CommonOptions().begin(), CommonOptions().end());
  for (std::string& arg : args) options.argv.push_back(std::move(arg));
  options.env = GitEnv(base::Environ());
  options.dir = dir;
  options.stdout_cap = kStdoutCap;
  options.stderr_cap = kStderrCap;

  GitResult result;
  base::Result<base::ProcessResult> run = base::RunProcess(ctx, options);
  if (!run) {
    result.error = std::move(run).error();
    return result;
  }
  result.truncated = run->out_truncated;
  result.combined = run->out;
  result.combined += run->err;
  result.combined = std::string(base::TrimSpace(result.combined));
  result.out = std::move(run->out);
  result.err = std::move(run->err);
  if (run->end != base::ProcessEnd::kExited || run->exit_code != 0) result.error = EndError(*run);
  return result;
}

std::vector<std::string> GitEnv(std::vector<std::string> env) {
  env = base::EnvWithout(std::move(env), [](std::string_view name) {
    return name.size() >= 4 && base::EqualFoldAscii(name.substr(0, 4), "GIT_");
  });
  env = base::EnvSet(std::move(env), "GIT_CONFIG_GLOBAL", "/dev/null");
  env = base::EnvSet(std::move(env), "GIT_CONFIG_NOSYSTEM", "1");
  return base::EnvSet(std::move(env), "LC_ALL", "C");
}

bool DeadlineHit(const base::Context& ctx, const base::Error& error) {
  auto err = ctx.Err();
  if (!err && err.error().Is(base::kDeadlineExceeded)) return true;
  return error.Is(base::kDeadlineExceeded);
}

bool Interrupted(const base::Context& ctx, const base::Error& error) {
  return ctx.Done() || error.Is(base::kDeadlineExceeded) || error.Is(base::kCancelled);
}

bool ClearStaleIndexLock(const std::filesystem::path& repo, std::string_view op) {
  const std::filesystem::path lock = repo / "index.lock";
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(lock, ec))) return false;
  if (!std::filesystem::remove(lock, ec) || ec) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    base::Log("checkpoint", "{}: осиротевший {} снять не удалось: {}", op, lock.string(),
              ec.message());
    return false;
  }
  base::Log("checkpoint",
            "{}: снял осиротевшую блокировку индекса {} (владельца в процессе нет: git-операции "
            "идут под mu)",
            op, lock.string());
  return true;
}

std::vector<std::string_view> SplitNul(std::string_view out) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\0', start);
    if (end == std::string_view::npos) end = out.size();
    if (end > start) fields.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

}  // namespace quorel::checkpoint
