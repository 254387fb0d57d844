#pragma once
// One run of the PDF module on one PDF: the checks of the PDF the page sends,
// its temporary copy, and the module started with an argument vector in a
// process group of its own under a time limit. Thread-safe.

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quorel::app {

inline constexpr size_t kMaxPDFBytes = 16777216;
// Four thirds of kMaxPDFBytes, the fraction dropped.
inline constexpr size_t kMaxPDFBase64 = 22369621;
// What the module may print on standard output; more is a failed run.
inline constexpr size_t kPDFModuleOutputCap = size_t{64} << 20;

// The PDF of a request: a data-URL prefix (up to the first "base64,") is
// dropped, line breaks are skipped. HTTPError 413 "pdf too large", 400
// "invalid pdf data", "empty pdf" or "not a pdf file (PDF-сигнатура %PDF- не
// найдена)".
base::Result<std::string> DecodePDFData(std::string_view data);

// A temporary copy of the PDF in the system's temporary folder, removed when
// the object goes. Move-only.
class TempPDF {
 public:
  // `prefix` starts the file name ("quorel_pdf_"), ".pdf" ends it. HTTPError
  // 500 "temp file error" or "temp write error" (nothing is left then).
  static base::Result<TempPDF> Create(std::string_view prefix, std::string_view bytes);
  TempPDF(TempPDF&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempPDF& operator=(TempPDF&&) = delete;
  TempPDF(const TempPDF&) = delete;
  TempPDF& operator=(const TempPDF&) = delete;
  ~TempPDF();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempPDF(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

struct PDFModuleCall {
  std::string python;
  std::filesystem::path module;
  std::filesystem::path input;
  std::string engine;  // empty: no "--engine"
  // Entries added to the inherited environment (a name given here replaces
  // any entry of the same name, compared without letter case); none: the
  // environment is inherited unchanged.
  std::vector<std::string> extra_env;
  base::Duration timeout{};
};

// How a run went. On failure `error` says why ("exit status 1", "timed out
// after 5m0s", "output larger than 64 MiB", the start error) and `stderr_head`
// holds the module's standard error, redacted (values of `extra_env` that
// hold secrets included) and cut to 300 bytes followed by "..." when longer.
// What a PDF job that was cut short answers: the program quitting (or the
// call being cancelled) ended it, not the module.
inline constexpr const char* kPDFJobInterrupted = "прервано: программа закрывается";
// A PDF that gave no text and has no end: cut when it was downloaded or
// copied.
inline constexpr std::string_view kPDFCutRefusal =
    "PDF обрезан: в файле нет его конца (%%EOF), и текст из него не извлечён — похоже, файл "
    "скачан или скопирован не целиком";

// Whether the PDF has its end marker ("%%EOF") in its last kilobyte, as every
// whole PDF has.
bool PDFHasEnd(std::string_view pdf);

struct PDFModuleOutcome {
  bool ok = false;
  // Ended because its context was cancelled (quitting, the call cancelled),
  // not because of anything the module did.
  bool interrupted = false;
  std::string out;
  std::string error;
  std::string stderr_head;
};

// The command line: python, module, "--input", input[, "--engine", engine].
std::vector<std::string> PDFModuleArgv(const PDFModuleCall& call);

// Starts the module and waits for it; the whole process group (whatever the
// module started, too) is ended at the time limit, when `ctx` ends, and when
// the module exits leaving something behind.
PDFModuleOutcome RunPDFModule(const base::Context& ctx, const PDFModuleCall& call);

// The turns of the PDF-to-DOCX conversions: at most two hold one at a time.
// Thread-safe.
class PDFDocxSlots {
 public:
  class Hold {
   public:
    explicit Hold(PDFDocxSlots* owner) : owner_(owner) {}
    Hold(Hold&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      if (owner_ != nullptr) owner_->Release();
    }

   private:
    PDFDocxSlots* owner_;
  };
  // Waits for a turn; HTTPError 503 when `ctx` ends first.
  base::Result<Hold> Acquire(const base::Context& ctx);

 private:
  void Release();
  std::mutex mu_;
  std::condition_variable_any cv_;
  int busy_ = 0;
};

}  // namespace quorel::app
