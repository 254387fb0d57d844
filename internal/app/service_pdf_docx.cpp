// PDF to DOCX: the PDF module's page layout, optionally a text replaced and
// the recognised text proofread by a model, rendered to DOCX and saved among
// the exports.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include "internal/app/export_paths.h"
#include "internal/app/http_error.h"
#include "internal/app/pdf.h"
#include "internal/app/pdf_docx.h"
#include "internal/app/pdf_module_run.h"
#include "internal/app/pdf_refusal.h"
#include "internal/app/service.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/document/export.h"
#include "internal/redact/redact.h"
#include "internal/textutil/title.h"

namespace quorel::app {
namespace {

// Turns a PDF into a saved DOCX in one long call. PDFToDocx checks the input, takes a slot, runs
// the PDF module, edits the page layout it returned, renders that and writes the file beneath the
// state folder. The slot is held to the end of the call, so it also covers proofreading and
// writing. A failed proofreading is logged and passed over, while a failed run, rendering or write
// ends the call with an HTTP error.
constexpr auto kPDFDocxLimit = std::chrono::seconds(2400);
constexpr int64_t kProofreadMaxTokens = 16384;
constexpr size_t kTitleStemRunes = 64;
// Conversions that may run at once: each holds a module process and a whole
// document in memory.
constexpr int kPDFDocxAtOnce = 2;

// `name` in `dir` when free, else "<stem>-2.docx", "-3", ...: one export
// never replaces another.
// The first name of "name", "stem-2.docx", ... not taken in the folder (a
// link at a name takes it).
std::string FreeName(const base::FileBeneath& dir, const std::string& name) {
  std::string free = name;
  const std::string stem = std::filesystem::path(name).stem().string();
  // Counting starts at 2, the plain name being the first: with a.docx and a-2.docx taken, n = 3
  // gives a-3.docx, and the loop ends there if that is free.
  for (int n = 2; base::Exists(base::StateChild(dir, free)) && n < 10000; ++n) {
    free = fmt::format("{}-{}.docx", stem, n);
  }
  return free;
}

}  // namespace

// Waits until a slot is free and counts itself in under the same lock, so two waiters cannot take
// one slot. A cancelled or expired context gives 503 and leaves the count alone. The Hold points
// back at this object and must not outlive it.
base::Result<PDFDocxSlots::Hold> PDFDocxSlots::Acquire(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!ctx.Wait(cv_, lock, [this] { return busy_ < kPDFDocxAtOnce; })) {
    return std::unexpected(HTTPError(503, "pdf conversion cancelled while waiting for a slot"));
  }
  ++busy_;
  return Hold(this);
}

// The lock is dropped before the notify, so the woken waiter does not run straight into it. One
// wake-up is enough, as one release makes room for one conversion.
void PDFDocxSlots::Release() {
  {
    std::lock_guard lock(mu_);
    --busy_;
  }
  cv_.notify_one();
}

// Sends the chosen text places to a model in one prompt and writes the corrected texts back into
// the tree. Nothing to correct, a blank reply or missing markers count as success and leave the
// tree as it was; only a failed model call is an error.
base::Result<> Service::PolishIR(const base::Context& ctx, document::DocIR* ir) const {
  if (ir == nullptr || ir->pages.empty()) return {};
  const std::vector<IRPlace> places = ProofreadPlaces(*ir);
  if (places.empty()) return {};
  provider::ChatRequest request;
  request.messages.push_back({.role = "user", .content = ProofreadPrompt(places)});
  request.max_tokens = kProofreadMaxTokens;
  request.temperature = 0;
  QUOREL_ASSIGN_OR_RETURN(LLMCall call, RunLLM(ctx, "correct_text", request));
  // A view into `call`, so it can be used only while `call` is alive.
  const std::string_view reply = base::TrimSpace(call.response.message.content);
  if (reply.empty()) return {};
  size_t markers = 0;
  const std::vector<std::string> texts = ProofreadTexts(reply, places.size(), markers);
  // All or nothing: with 10 places and 9 markers no correction is applied, since a short reply may
  // have been cut off.
  if (markers < places.size()) {
    base::Log("pdf-docx", "polish: LLM вернул {} маркеров, ожидалось {} — доводка пропущена",
              markers, places.size());
    return {};
  }
  ApplyProofread(*ir, places, texts);
  return {};
}

// A missing module is refused before the wait for a slot, and the temporary file is written only
// after it, so waiting calls leave nothing on disk. Locals end in reverse order: the file is
// removed before the slot is given back.
base::Result<PDFToDocxResult> Service::PDFToDocx(const base::Context& ctx,
                                                 const PDFToDocxRequest& req) {
  QUOREL_ASSIGN_OR_RETURN(std::string pdf, DecodePDFData(req.pdf));

  const std::filesystem::path module = ResolvePDFModule();
  std::error_code ec;
  if (std::filesystem::status(module, ec).type() == std::filesystem::file_type::not_found) {
    base::Error err = PDFModuleNotFoundError();
    base::Log("pdf-docx", "module not found: {}", err.What());
    return std::unexpected(std::move(err));
  }

  QUOREL_ASSIGN_OR_RETURN(PDFDocxSlots::Hold slot, pdf_docx_slots_.Acquire(ctx));
  QUOREL_ASSIGN_OR_RETURN(TempPDF input, TempPDF::Create("quorel_pdfdocx_", pdf));
  pdf.clear();
  pdf.shrink_to_fit();

  PDFModuleCall call;
  call.python = PythonCmd();
  if (call.python.empty()) {
    base::Log("pdf-docx", "python not found in PATH");
    return std::unexpected(HTTPError(503, "python not found (pdf module needs it)"));
  }
  call.module = module;
  call.input = input.path();
  // The DOCX is built from the page layout, which another engine may not return, so no choice or
  // "auto" means surya here.
  call.engine = req.engine.empty() || req.engine == "auto" ? "surya" : req.engine;
  call.timeout = kPDFDocxLimit;

  // The call (which the program's quitting cancels), the service's closing
  // and the conversion's own limit each end it.
  auto [run_ctx, end_run] = base::WithCancel(ctx);
  base::ScopedCancel ended(end_run);
  // If the service is already closing, this runs end_run at once. It refers to end_run and is
  // declared after it, so it is gone before end_run is.
  std::stop_callback on_close(life_ctx_.StopToken(), [&end_run] { end_run(); });
  PDFModuleOutcome run = RunPDFModule(run_ctx, call);
  if (!run.ok) {
    base::Log("pdf-docx", "module run failed: {}; stderr={}", run.error, run.stderr_head);
    // Cancellation answers 503; other failures of the run, a timeout among them, answer 422.
    if (run.interrupted) return std::unexpected(HTTPError(503, kPDFJobInterrupted));
    return std::unexpected(
        HTTPError(422, "pdf module failed (смотри логи; Surya требует llama-server)"));
  }
  base::Result<PDFExtractResponse> answer = ParsePDFModuleAnswer(run.out);
  if (!answer) {
    base::Log("pdf-docx", "module bad json: {}", answer.error().What());
    return std::unexpected(HTTPError(422, "pdf module bad output"));
  }
  if (!answer->error.empty()) {
    const std::string said = redact::Redact(answer->error);
    base::Log("pdf-docx", "module error: {}", said);
    return std::unexpected(HTTPError(422, PDFModuleRefusal(said)));
  }
  if (!answer->ir || answer->ir->pages.empty()) {
    base::Log("pdf-docx", "no IR in response (method={})", answer->method);
    return std::unexpected(HTTPError(422, "нет структуры документа — движок не дал IR"));
  }
  // A reference into `answer`: the edits below change the tree that is rendered.
  document::DocIR& ir = *answer->ir;

  // Done before the proofreading, so the model is shown the replaced text. An empty `find` means
  // no replacement.
  if (!req.find.empty()) ApplyReplace(ir, req.find, req.replace);
  if (req.polish) {
    if (base::Result<> polished = PolishIR(ctx, &ir); !polished) {
      base::Log("pdf-docx", "polish skipped: {}", polished.error().What());
    }
  }

  base::Result<std::string> docx = document::GenerateIR("docx", &ir, req.title);
  if (!docx) {
    base::Log("pdf-docx", "generate failed: {}", docx.error().What());
    return std::unexpected(HTTPError(500, "generate failed: " + docx.error().What()));
  }

  // Beneath the state folder: a linked exports folder (or a link at the
  // name) is neither written through nor has its mode changed.
  std::filesystem::create_directories(state_dir_, ec);
  const base::FileBeneath dir = base::InStateFolder(ExportTextDir());
  if (base::Result<> made = base::MakeFolders(dir); !made) {
    return std::unexpected(HTTPError(500, made.error().What()));
  }
  // The mode is changed through the open descriptor, so it applies to the very folder that was
  // opened; a failure here does not stop the export.
  if (base::Result<base::UniqueFd> opened = base::OpenFile(dir, O_RDONLY | O_DIRECTORY)) {
    (void)::fchmod(opened->get(), 0755);
  }

  const std::string_view title = textutil::WithoutFileExtension(req.title);
  std::string stem = textutil::SanitizeTitle(title, kTitleStemRunes);
  // A title with nothing usable in it still needs a file name; an untitled conversion ends up as
  // "-export.docx".
  if (stem.empty()) stem = SanitizeExportName(title);
  // The clock is read after the run, so the stamp tells when the export was saved, not when it was
  // asked for.
  const std::string name = FreeName(dir, PDFDocxFileName(clock_.Now(), stem));
  if (base::Result<> written = base::WriteFileAtomic(base::StateChild(dir, name), *docx, 0644);
      !written) {
    return std::unexpected(HTTPError(500, written.error().What()));
  }
  base::Log("pdf-docx", "{} ({} bytes, {} pages, {})", name, docx->size(), ir.pages.size(),
            answer->method);
  return PDFToDocxResult{.url = "/api/export-file/" + name,
                         .path = base::StateChild(dir, name).Path().string(),
                         .name = name,
                         .size = static_cast<int64_t>(docx->size()),
                         .method = answer->method,
                         .engine = PdfEngInfo(answer->method, answer->model)};
}

}  // namespace quorel::app
