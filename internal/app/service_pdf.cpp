// PDF extraction through the PDF module: the PDF checked and copied to a
// temporary file, the module run on it, its answer handed back with the
// engine that served it.

#include <chrono>
#include <cstdlib>
#include <utility>

#include "internal/app/http_error.h"
#include "internal/app/pdf.h"
#include "internal/app/pdf_module_run.h"
#include "internal/app/pdf_refusal.h"
#include "internal/app/provider_defaults.h"
#include "internal/app/service.h"
#include "internal/app/vision_provider.h"
#include "internal/app/export_paths.h"
#include "internal/base/log.h"
#include "internal/redact/redact.h"
#include "internal/session/sqlite_session_store.h"

namespace quorel::app {
namespace {

// Runs the PDF module over one document and turns its failures into HTTP errors. PDFExtract
// decodes the input, looks for the module, writes a temporary file, finds the interpreter, runs
// the module and parses what it printed; bad input is refused before a process or a file exists.
// PdfVLMEnv turns the stored vision settings into environment entries for that process.
constexpr auto kPDFExtractLimit = std::chrono::seconds(300);

// A variable set to an empty string counts as unset.
bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

std::string Setting(const std::map<std::string, std::string>& s, const char* key) {
  auto it = s.find(key);
  return it == s.end() ? std::string() : it->second;
}

}  // namespace

// Gives all three entries or none. Own vision mode wins when it has a key; otherwise the OpenAI
// settings are used if they have one, with defaults for an empty address or model.
std::vector<std::string> Service::PdfVLMEnv(const base::Context& ctx) const {
  // One of these in the process's own environment leaves the stored settings out, so a key from
  // one source is not paired with an address from the other.
  if (EnvSet("PDF_VLM_API") || EnvSet("PDF_VLM_KEY")) return {};
  if (sessions_ == nullptr) return {};
  base::Result<std::map<std::string, std::string>> s = sessions_->GetConfig(ctx);
  // Unreadable settings do not stop the extraction; the module just gets no vision entries.
  if (!s) return {};
  std::string key, base_url, model;
  if (Setting(*s, "vision_mode") == "own" && !Setting(*s, "vision_api_key").empty()) {
    key = Setting(*s, "vision_api_key");
    base_url = Setting(*s, "vision_base_url");
    if (base_url.empty()) base_url = kOCRPresetBaseURL;
    model = Setting(*s, "vision_model");
    if (model.empty()) model = kOCRPresetModel;
  } else if (!Setting(*s, "openai_api_key").empty()) {
    key = Setting(*s, "openai_api_key");
    base_url = Setting(*s, "openai_base_url");
    if (base_url.empty()) base_url = kOpenAIBaseURL;
    model = Setting(*s, "openai_model");
    if (model.empty()) model = kOpenAIDefaultModelRemote;
  } else {
    return {};
  }
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  return {"PDF_VLM_API=" + base_url + "/chat/completions", "PDF_VLM_KEY=" + key,
          "PDF_VLM_MODEL=" + model};
}

base::Result<PDFExtractResponse> Service::PDFExtract(const base::Context& ctx,
                                                     std::string_view data,
                                                     std::string_view engine) const {
  QUOREL_ASSIGN_OR_RETURN(std::string pdf, DecodePDFData(data));

  const std::filesystem::path module = ResolvePDFModule();
  std::error_code ec;
  // Only a definite "not found" is refused here; other trouble with the path is left to the run.
  if (std::filesystem::status(module, ec).type() == std::filesystem::file_type::not_found) {
    base::Error err = PDFModuleNotFoundError();
    base::Log("pdf", "module not found: {}", err.What());
    return std::unexpected(std::move(err));
  }

  QUOREL_ASSIGN_OR_RETURN(TempPDF input, TempPDF::Create("quorel_pdf_", pdf));
  // Must be read before the bytes are dropped below; it is needed after the run.
  const bool whole = PDFHasEnd(pdf);
  pdf.clear();
  pdf.shrink_to_fit();

  PDFModuleCall call;
  call.python = PythonCmd();
  if (call.python.empty()) {
    base::Log("pdf", "python not found in PATH");
    return std::unexpected(HTTPError(503, "python not found (pdf module needs it)"));
  }
  call.module = module;
  call.input = input.path();
  // With an engine manager the stored mode decides and the caller's `engine` is ignored.
  call.engine = engines_ != nullptr ? PdfEngineArg() : std::string(engine);
  call.extra_env = PdfVLMEnv(ctx);
  call.timeout = kPDFExtractLimit;

  PDFModuleOutcome run = RunPDFModule(ctx, call);
  if (!run.ok) {
    base::Log("pdf", "module run failed: {}; stderr={}", run.error, run.stderr_head);
    if (run.interrupted) return std::unexpected(HTTPError(503, kPDFJobInterrupted));
    return std::unexpected(HTTPError(422, "pdf module failed"));
  }
  base::Result<PDFExtractResponse> answer = ParsePDFModuleAnswer(run.out);
  if (!answer) {
    base::Log("pdf", "module bad json: {}", answer.error().What());
    return std::unexpected(HTTPError(422, "pdf module bad output"));
  }
  if (!answer->error.empty()) {
    // Redacted once, before either use: the log and the caller get the same text.
    const std::string said = redact::Redact(answer->error);
    base::Log("pdf", "module error: {}", said);
    return std::unexpected(HTTPError(422, PDFModuleRefusal(said)));
  }
  // Nothing read from a file with no end: the user is told why.
  if (!whole && answer->text.find_first_not_of(" \t\r\n") == std::string::npos &&
      answer->tables.empty()) {
    return std::unexpected(HTTPError(422, std::string(kPDFCutRefusal)));
  }
  // Replaces any engine the module claimed with one worked out from its method and model.
  answer->engine = PdfEngInfo(answer->method, answer->model);
  return answer;
}

}  // namespace quorel::app
