// The service's engine functions: registering the recognition engines,
// running a named model function, and the export and PDF-module paths.

#include <cstdlib>
#include <functional>
#include <system_error>
#include <utility>

#include "internal/app/engines_setup.h"
#include "internal/app/export_paths.h"
#include "internal/app/service.h"
#include "internal/app/vision_provider.h"
#include "internal/apppaths/apppaths.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/provider/registry.h"
#include "internal/session/sqlite_session_store.h"

namespace quorel::app {
namespace {

// Shared by the engine's registration and PdfEngInfo, so the settings list and a finished result
// show the same name.
constexpr std::string_view kSuryaName = "Surya 2 (локальный, с геометрией)";

// A mode of an engine that no longer exists.
constexpr std::string_view kRetiredMode = "polza";

// These ids go to the document provider when there is no engine manager. An id missing here is
// sent to the agent's active provider instead; with a manager this list isn't consulted.
bool DocumentFunction(std::string_view id) {
  return id == "table_merge" || id == "correct_text" || id == "suggest_title";
}

// Without an availability function the engine counts as available, as for the text-layer and
// offline PDF engines below.
engine::Engine MakeEngine(std::string_view id, std::string_view name, std::string_view kind,
                          bool free, std::string_view desc = {},
                          std::function<bool()> available = {}) {
  return engine::Engine{.id = std::string(id),
                        .name = std::string(name),
                        .kind = std::string(kind),
                        .free = free,
                        .desc = std::string(desc),
                        .available_fn = std::move(available)};
}

}  // namespace

std::filesystem::path DefaultLlamaServerPath() {
  return apppaths::MachineDir({"llama.cpp", "llama-server"});
}

// A non-empty variable is enough: the path in it isn't checked. An empty one counts as unset and
// the default path decides. Nothing is cached, so a change shows on the next call.
bool SuryaAvailable() {
  if (const char* bin = std::getenv("LLAMA_CPP_BINARY"); bin != nullptr && *bin != '\0') {
    return true;
  }
  std::error_code ec;
  (void)std::filesystem::symlink_status(DefaultLlamaServerPath(), ec);
  // A missing entry is reported through ec. The link itself is examined, not its target, and
  // neither the file type nor the execute permission matters.
  return !ec;
}

// A missing store and a failed read both give an empty map, so callers see them as if nothing had
// been configured.
std::map<std::string, std::string> Service::StoredSettings(const base::Context& ctx) const {
  if (sessions_ == nullptr) return {};
  base::Result<std::map<std::string, std::string>> cfg = sessions_->GetConfig(ctx);
  return cfg ? std::move(*cfg) : std::map<std::string, std::string>{};
}

// Needs a non-null engines_, which both callers check, and modes that are already loaded, or there
// is nothing to reset. The comparison is exact, so a spelling with other letter case stays. A
// failed save is logged and doesn't stop startup.
void Service::ResetRetiredMode(std::string_view function_id, std::string_view removed_in) {
  if (engines_->Mode(function_id) != kRetiredMode) return;
  // The branches differ just in the log text: other function names are quoted, this one is not.
  if (function_id == "pdf_extract") {
    base::Log("engines", "режим pdf_extract = polza (движок удалён в {}) → сброс на auto",
              removed_in);
  } else {
    base::Log("engines", "режим {} = polza (движок удалён в {}) → сброс на auto",
              base::Quote(function_id), removed_in);
  }
  if (base::Result<> r = engines_->SetMode(function_id, "auto"); !r) {
    if (function_id == "pdf_extract") {
      base::Log("engines", "сброс режима pdf_extract на auto: {}", r.error().What());
    } else {
      base::Log("engines", "сброс режима {} на auto: {}", base::Quote(function_id),
                r.error().What());
    }
  }
}

// Builds one local and one cloud candidate and registers the pair under both "ocr" and "vision".
// The functions share engines but keep separate modes.
void Service::RegisterVisionEngines() {
  if (engines_ == nullptr) return;
  // Copied into the local lambdas, which therefore don't need the service. The cloud lambdas
  // capture this and must not run after the service is gone.
  const LocalVisionOptions lane = local_vision_;
  engine::Candidate local{
      .engine = MakeEngine("local-vlm", "Локальный VLM", engine::kKindLocal, true,
                           "Ollama vision-модель, данные не уходят",
                           [lane] {
                             // The availability function takes no context, so the check runs under
                             // a background one. It asks again on each call, so a server started
                             // later is noticed.
                             return !OllamaVisionModels(base::Context::Background(), lane).empty();
                           }),
      .runner = [lane](const base::Context& ctx,
                       const std::any& in) -> base::Result<engine::RunOutput> {
        // The pointer form of any_cast gives null for another type instead of throwing, which
        // turns a wrong input into an ordinary engine failure.
        const auto* input = std::any_cast<VisionInput>(&in);
        if (input == nullptr) return base::Fail("local vision: unexpected input");
        LocalVisionAnswer a = TryLocalVision(ctx, input->data, input->prompt, lane);
        if (!a.answered) return base::Fail("local vision unavailable");
        return engine::RunOutput{VisionOut{a.text, a.model, {}}, "local-vlm"};
      }};
  engine::Candidate cloud{
      .engine = MakeEngine(
          "ai-vision", "Мультимодальный ИИ по ключу (расширенный)", engine::kKindAPI, false,
          "Облачное распознавание/описание через подключённого OpenAI-совместимого провайдера "
          "(Настройки → API-ключ). Модель должна уметь картинки.",
          [this] { return OpenAIVisionConfigured(base::Context::Background()); }),
      .runner = [this](const base::Context& ctx,
                       const std::any& in) -> base::Result<engine::RunOutput> {
        const auto* input = std::any_cast<VisionInput>(&in);
        if (input == nullptr) return base::Fail("ai vision: unexpected input");
        // Settings are read on each run, so a new key or model works without registering the
        // engines again.
        QUOREL_ASSIGN_OR_RETURN(VisionProvider p,
                                ChooseVisionProvider(StoredSettings(ctx), settings_.Registry()));
        QUOREL_ASSIGN_OR_RETURN(VisionText t,
                                CallVision(ctx, p, input->data, input->prompt, input->mime));
        return engine::RunOutput{VisionOut{std::move(t.text), p.DefaultModel(), std::move(t.blocks)},
                                 "ai-vision"};
      }};
  // The candidates are copied here because the next registration moves them away; swapping the two
  // forms would leave this function with emptied engines.
  engines_->RegisterFunction({"ocr", "OCR", {local, cloud}});
  engines_->RegisterFunction(
      {"vision", "Vision (описание картинки)", {std::move(local), std::move(cloud)}});
  ResetRetiredMode("ocr", "C1");
  ResetRetiredMode("vision", "C1");
}

// These candidates have no runner: the manager keeps their mode and availability, and PdfEngineArg
// turns the mode into an argument for whoever does the extraction.
void Service::RegisterPDFEngines() {
  if (engines_ == nullptr) return;
  engine::Function fn{"pdf_extract", "PDF-распознавание", {}};
  fn.engines.push_back(
      {.engine = MakeEngine("surya", kSuryaName, engine::kKindLocal, true, {}, SuryaAvailable)});
  fn.engines.push_back(
      {.engine = MakeEngine("pypdf", "pypdf (текстовый слой)", engine::kKindLocal, true)});
  fn.engines.push_back(
      {.engine = MakeEngine("rapidocr", "rapidocr (офлайн OCR)", engine::kKindLocal, true)});
  fn.engines.push_back(
      {.engine = MakeEngine("vlm", "Мультимодальный ИИ по ключу (сканы)", engine::kKindAPI, false,
                            {}, [this] { return PdfVLMConfigured(base::Context::Background()); })});
  engines_->RegisterFunction(std::move(fn));
  ResetRetiredMode("pdf_extract", "D");
}

// True when a key is stored that the settings allow to be used. A missing store or a failed read
// counts as not configured.
bool Service::PdfVLMConfigured(const base::Context& ctx) const {
  if (sessions_ == nullptr) return false;
  base::Result<std::map<std::string, std::string>> cfg = sessions_->GetConfig(ctx);
  if (!cfg) return false;
  auto get = [&](std::string_view key) {
    auto it = cfg->find(std::string(key));
    return it == cfg->end() ? std::string() : it->second;
  };
  // The separate vision key counts only in "own" mode. If that mode is set but its key is empty,
  // the shared key below still decides: own, "" and "sk-o" give true, while shared, "sk-v" and ""
  // give false.
  if (get("vision_mode") == "own" && !get("vision_api_key").empty()) return true;
  return !get("openai_api_key").empty();
}

// Translates the stored mode: an empty mode becomes "auto", "local" becomes "surya", and an engine
// id passes through. An empty result means there is no engine manager.
std::string Service::PdfEngineArg() const {
  if (engines_ == nullptr) return "";
  const std::string mode = engines_->Mode("pdf_extract");
  if (mode.empty() || mode == "auto") return "auto";
  if (mode == "local") return "surya";
  return mode;
}

// An explicitly configured document provider wins over the agent's active one. Null means neither
// exists, and callers must check for it.
std::shared_ptr<provider::Provider> Service::ResolveDocProvider() const {
  if (doc_provider_ != nullptr) return doc_provider_;
  if (agent_ == nullptr) return nullptr;
  return ActiveProvider();
}

std::shared_ptr<provider::Provider> Service::LegacyLLMProvider(
    std::string_view function_id) const {
  if (DocumentFunction(function_id)) return ResolveDocProvider();
  if (agent_ == nullptr) return nullptr;
  return ActiveProvider();
}

// With an engine manager its answer is final: an error, such as an unknown function, goes back to
// the caller without trying the legacy provider. The legacy path serves services built without a
// manager.
base::Result<LLMCall> Service::RunLLM(const base::Context& ctx, std::string_view function_id,
                                      const provider::ChatRequest& request) const {
  if (engines_ != nullptr) {
    QUOREL_ASSIGN_OR_RETURN(engine::Manager::LLMAnswer a,
                            engines_->RunLLM(ctx, function_id, request));
    return LLMCall{std::move(a.response), std::move(a.engine)};
  }
  std::shared_ptr<provider::Provider> p = LegacyLLMProvider(function_id);
  if (p == nullptr) return base::Fail("provider unavailable");
  // The request is const and may lack a model, so a copy receives the provider's default; a model
  // already chosen is kept.
  provider::ChatRequest copy = request;
  if (copy.model.empty()) copy.model = p->DefaultModel();
  QUOREL_ASSIGN_OR_RETURN(provider::ChatResponse response, p->Chat(ctx, copy));
  // The label is the provider's default model, even when the request named another.
  return LLMCall{std::move(response), p->DefaultModel()};
}

// An engine the manager doesn't know is described by its own text, used as both id and name, with
// no kind and not marked free. Results naming an unregistered engine can thus still be shown.
engine::Info Service::EngInfo(std::string_view function_id, std::string_view engine_text) const {
  if (engines_ != nullptr) {
    if (std::optional<engine::Info> info = engines_->EngineInfoOf(function_id, engine_text)) {
      return *info;
    }
  }
  return engine::Info{std::string(engine_text), std::string(engine_text), "", false};
}

// Keeps the id, kind and free flag of the engine but replaces its name with the programs listed in
// model, such as "PyMuPDF 1.21.1 + tesseract 5.3.0 (rus+eng)".
engine::Info Service::PdfEngInfo(std::string_view method, std::string_view model) const {
  engine::Info info = EngInfo("pdf_extract", method);
  // The cloud engine's model is the one the user chose: its own name says it.
  if (method == "vlm" || base::TrimSpace(model).empty()) return info;
  std::string name;
  for (std::string_view rest = model; !rest.empty();) {
    // The separator includes its spaces, so the plus in "(rus+eng)" doesn't split the entry. When
    // none is left, the substr below takes the whole rest and the loop ends.
    const size_t plus = rest.find(" + ");
    const std::string_view program = base::TrimSpace(rest.substr(0, plus));
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 3);
    if (program.empty()) continue;
    // Lowercased for the comparison only: known programs are matched by prefix, which drops their
    // version, and unknown ones keep their original spelling.
    const std::string lower = base::ToLowerAscii(program);
    std::string part;
    if (lower.starts_with("surya")) {
      part = kSuryaName;
    } else if (lower.starts_with("pymupdf")) {
      part = "PyMuPDF (текстовый слой)";
    } else if (lower.starts_with("pypdf")) {
      part = "pypdf (текстовый слой)";
    } else if (lower.starts_with("tesseract")) {
      part = "Tesseract (офлайн OCR)";
    } else {
      part = std::string(program);
    }
    if (!name.empty()) name += " + ";
    name += part;
  }
  // A model made up of separators alone gives no parts, and the engine's own name stays.
  if (!name.empty()) info.name = std::move(name);
  return info;
}

// The app:: prefix is needed here and below: inside the class the plain name finds the member
// itself, which takes no arguments.
std::filesystem::path Service::ExportTextDir() const { return app::ExportTextDir(state_dir_); }

std::filesystem::path Service::OCRTextDir() const { return app::OCRTextDir(state_dir_); }

std::filesystem::path Service::ResolvePDFModule() const {
  return app::ResolvePDFModule(pdf_module_, web_dir_);
}

base::Error Service::PDFModuleNotFoundError() const {
  return app::PDFModuleNotFoundError(pdf_module_, web_dir_);
}

}  // namespace quorel::app
