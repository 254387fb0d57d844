#include "internal/app/pdf_module_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/app/http_error.h"
#include "internal/base/base64.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/redact/redact.h"

namespace quorel::app {
namespace {

constexpr std::string_view kNotPDFText = "not a pdf file (PDF-сигнатура %PDF- не найдена)";
constexpr size_t kStderrHead = 300;

bool SameNameIgnoringCase(std::string_view entry, std::string_view name) {
  const size_t eq = entry.find('=');
  const std::string_view entry_name = entry.substr(0, eq);
  return entry_name.size() == name.size() &&
         std::equal(entry_name.begin(), entry_name.end(), name.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

std::vector<std::string> ModuleEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env = base::Environ();
  for (const std::string& entry : extra) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    std::erase_if(env, [&](const std::string& e) { return SameNameIgnoringCase(e, name); });
    env.push_back(entry);
  }
  return env;
}

// The module's standard error as it may be logged: the values handed to it
// masked (one of them is the cloud key), then every other secret.
std::string StderrHead(std::string err, const std::vector<std::string>& extra) {
  for (const std::string& entry : extra) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq);
    const std::string value = entry.substr(eq + 1);
    if (value.size() < 4 || !redact::IsSecretVariableName(name)) continue;
    const std::string mask = redact::Mask(value);
    for (size_t at = err.find(value); at != std::string::npos; at = err.find(value, at)) {
      err.replace(at, value.size(), mask);
      at += mask.size();
    }
  }
  err = redact::Redact(err);
  if (err.size() <= kStderrHead) return err;
  return std::string(base::CutUtf8(err, kStderrHead)) + "...";
}

}  // namespace

base::Result<std::string> DecodePDFData(std::string_view data) {
  if (const size_t at = data.find("base64,"); at != std::string_view::npos) {
    data.remove_prefix(at + 7);
  }
  if (data.size() > kMaxPDFBase64) return std::unexpected(HTTPError(413, "pdf too large"));
  std::string text;
  text.reserve(data.size());
  for (char c : data) {
    if (c != '\r' && c != '\n') text.push_back(c);
  }
  base::Result<std::string> bytes = base::DecodeBase64(text);
  if (!bytes) return std::unexpected(HTTPError(400, "invalid pdf data"));
  if (bytes->empty()) return std::unexpected(HTTPError(400, "empty pdf"));
  if (bytes->size() < 5 || !bytes->starts_with("%PDF-")) {
    return std::unexpected(HTTPError(400, std::string(kNotPDFText)));
  }
  return bytes;
}

bool PDFHasEnd(std::string_view pdf) {
  constexpr size_t kTail = 1024;
  const std::string_view tail = pdf.substr(pdf.size() > kTail ? pdf.size() - kTail : 0);
  return tail.find("%%EOF") != std::string_view::npos;
}

base::Result<TempPDF> TempPDF::Create(std::string_view prefix, std::string_view bytes) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(HTTPError(500, "temp file error"));
  std::string name = (dir / fmt::format("{}XXXXXX.pdf", prefix)).string();
  const int fd = mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) return std::unexpected(HTTPError(500, "temp file error"));
  TempPDF file{std::filesystem::path(name)};
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return std::unexpected(HTTPError(500, "temp write error"));
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return std::unexpected(HTTPError(500, "temp write error"));
  return file;
}

TempPDF::~TempPDF() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

std::vector<std::string> PDFModuleArgv(const PDFModuleCall& call) {
  std::vector<std::string> argv{call.python, call.module.string(), "--input", call.input.string()};
  if (!call.engine.empty()) {
    argv.push_back("--engine");
    argv.push_back(call.engine);
  }
  return argv;
}

PDFModuleOutcome RunPDFModule(const base::Context& ctx, const PDFModuleCall& call) {
  base::ProcessOptions options;
  options.argv = PDFModuleArgv(call);
  if (!call.extra_env.empty()) options.env = ModuleEnv(call.extra_env);
  // Never the user's current folder: nothing there is the module's business.
  options.dir = call.input.parent_path();
  options.stdout_cap = kPDFModuleOutputCap;
  options.stderr_cap = 1 << 20;
  options.timeout = call.timeout;
  options.end_group_on_exit = true;

  PDFModuleOutcome outcome;
  base::Result<base::ProcessResult> run = base::RunProcess(ctx, options);
  if (!run) {
    outcome.error = run.error().What();
    return outcome;
  }
  outcome.stderr_head = StderrHead(std::move(run->err), call.extra_env);
  switch (run->end) {
    case base::ProcessEnd::kTimedOut:
      outcome.error = fmt::format("timed out after {}", base::FormatDuration(run->elapsed));
      return outcome;
    case base::ProcessEnd::kCancelled:
      outcome.error = "cancelled";
      outcome.interrupted = true;
      return outcome;
    case base::ProcessEnd::kSignaled:
      outcome.error = fmt::format("killed by signal {}", run->signal);
      return outcome;
    case base::ProcessEnd::kExited:
      break;
  }
  if (run->exit_code != 0) {
    outcome.error = fmt::format("exit status {}", run->exit_code);
    return outcome;
  }
  if (run->out_truncated) {
    outcome.error = fmt::format("output larger than {} MiB", kPDFModuleOutputCap >> 20);
    return outcome;
  }
  outcome.ok = true;
  outcome.out = std::move(run->out);
  return outcome;
}

}  // namespace quorel::app
