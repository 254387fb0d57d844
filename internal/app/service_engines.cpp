// The service's engine functions: registering the recognition engines,
// running a named model function, and the export and PDF-module paths.

#include <utility>

#include "internal/app/export_paths.h"
#include "internal/app/service.h"
#include "internal/app/vision_provider.h"
#include "internal/base/log.h"
#include "internal/provider/registry.h"
#include "internal/session/sqlite_session_store.h"

namespace quorel::app {
namespace {

// A mode of an engine that no longer exists.
constexpr std::string_view kRetiredMode = "polza";

bool DocumentFunction(std::string_view id) {
  return id == "table_merge" || id == "correct_text" || id == "suggest_title";
}

}  // namespace

std::map<std::string, std::string> Service::StoredSettings(const base::Context& ctx) const {
  if (sessions_ == nullptr) return {};
  base::Result<std::map<std::string, std::string>> cfg = sessions_->GetConfig(ctx);
  return cfg ? std::move(*cfg) : std::map<std::string, std::string>{};
}

void Service::ResetPolzaMode(std::string_view function_id) {
  if (engines_->Mode(function_id) != kRetiredMode) return;
  base::Log("engines", "{}: mode {} is gone, back to auto", function_id, kRetiredMode);
  if (base::Result<> r = engines_->SetMode(function_id, "auto"); !r) {
    base::Log("engines", "{}: reset mode: {}", function_id, r.error().What());
  }
}

void Service::RegisterVisionEngines() {
  if (engines_ == nullptr) return;
  const LocalVisionOptions lane = local_vision_;
  for (const auto& [id, name] :
       {std::pair{"ocr", "OCR"}, std::pair{"vision", "Vision (описание картинки)"}}) {
    engine::Candidate local{
        .engine = {.id = "local-vlm",
                   .name = "Локальный VLM",
                   .kind = std::string(engine::kKindLocal),
                   .free = true,
                   .available_fn =
                       [lane] {
                         return !OllamaVisionModels(base::Context::Background(), lane).empty();
                       }},
        .runner = [lane](const base::Context& ctx,
                         const std::any& in) -> base::Result<engine::RunOutput> {
          const auto* input = std::any_cast<VisionInput>(&in);
          if (input == nullptr) return base::Fail("local vision: unexpected input");
          LocalVisionAnswer a = TryLocalVision(ctx, input->data, input->prompt, lane);
          if (!a.answered) return base::Fail("local vision unavailable");
          return engine::RunOutput{VisionOut{a.text, a.model, {}}, "local-vlm"};
        }};
    engine::Candidate cloud{
        .engine = {.id = "ai-vision",
                   .name = "AI Vision",
                   .kind = std::string(engine::kKindAPI),
                   .free = false,
                   .available_fn =
                       [this] { return OpenAIVisionConfigured(base::Context::Background()); }},
        .runner = [this](const base::Context& ctx,
                         const std::any& in) -> base::Result<engine::RunOutput> {
          const auto* input = std::any_cast<VisionInput>(&in);
          if (input == nullptr) return base::Fail("ai vision: unexpected input");
          QUOREL_ASSIGN_OR_RETURN(VisionProvider p,
                                  ChooseVisionProvider(StoredSettings(ctx), settings_.Registry()));
          QUOREL_ASSIGN_OR_RETURN(VisionText t,
                                  CallVision(ctx, p, input->data, input->prompt, input->mime));
          return engine::RunOutput{
              VisionOut{std::move(t.text), p.DefaultModel(), std::move(t.blocks)}, "ai-vision"};
        }};
    engines_->RegisterFunction({id, name, {std::move(local), std::move(cloud)}});
    ResetPolzaMode(id);
  }
}

void Service::RegisterPDFEngines() {
  if (engines_ == nullptr) return;
  engine::Function fn{"pdf_extract", "PDF-распознавание", {}};
  for (const auto& [id, name] : {std::pair{"surya", "Surya"}, std::pair{"pypdf", "pypdf"},
                                 std::pair{"rapidocr", "RapidOCR"}}) {
    fn.engines.push_back(
        {.engine = {
             .id = id, .name = name, .kind = std::string(engine::kKindLocal), .free = true}});
  }
  fn.engines.push_back(
      {.engine = {
           .id = "vlm", .name = "VLM", .kind = std::string(engine::kKindAPI), .free = false}});
  engines_->RegisterFunction(std::move(fn));
  ResetPolzaMode("pdf_extract");
}

std::shared_ptr<provider::Provider> Service::ResolveDocProvider() const {
  if (doc_provider_ != nullptr) return doc_provider_;
  if (agent_ == nullptr) return nullptr;
  return ActiveProvider();
}

base::Result<LLMCall> Service::RunLLM(const base::Context& ctx, std::string_view function_id,
                                      const provider::ChatRequest& request) const {
  if (engines_ != nullptr) {
    QUOREL_ASSIGN_OR_RETURN(engine::Manager::LLMAnswer a,
                            engines_->RunLLM(ctx, function_id, request));
    return LLMCall{std::move(a.response), std::move(a.engine)};
  }
  std::shared_ptr<provider::Provider> p =
      DocumentFunction(function_id) ? ResolveDocProvider() : nullptr;
  if (p == nullptr && agent_ != nullptr) p = ActiveProvider();
  if (p == nullptr) return base::Fail("provider unavailable");
  provider::ChatRequest copy = request;
  if (copy.model.empty()) copy.model = p->DefaultModel();
  QUOREL_ASSIGN_OR_RETURN(provider::ChatResponse response, p->Chat(ctx, copy));
  return LLMCall{std::move(response), p->DefaultModel()};
}

engine::Info Service::EngInfo(std::string_view function_id, std::string_view engine_text) const {
  if (engines_ != nullptr) {
    if (std::optional<engine::Info> info = engines_->EngineInfoOf(function_id, engine_text)) {
      return *info;
    }
  }
  return engine::Info{std::string(engine_text), std::string(engine_text), "", false};
}

std::filesystem::path Service::ExportTextDir() const { return app::ExportTextDir(state_dir_); }

std::filesystem::path Service::OCRTextDir() const { return app::OCRTextDir(state_dir_); }

std::filesystem::path Service::ResolvePDFModule() const {
  return app::ResolvePDFModule(pdf_module_, web_dir_);
}

base::Error Service::PDFModuleNotFoundError() const {
  return app::PDFModuleNotFoundError(pdf_module_, web_dir_);
}

}  // namespace quorel::app
