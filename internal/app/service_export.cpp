// The service's document exports: chat text or editor HTML written as DOCX
// or PDF into the exports folder, the proof-reading of chat text, and a DOCX
// shown as editor HTML.

#include <ctime>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/app/export_paths.h"
#include "internal/app/export_request.h"
#include "internal/app/file_ops.h"
#include "internal/app/http_error.h"
#include "internal/base/errno_error.h"
#include "internal/app/service.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/document/docx/read/docx_doc.h"
#include "internal/document/docx/read/docx_refusal.h"
#include "internal/document/export.h"
#include "internal/document/html/render_html.h"
#include "internal/document/typography/typograph.h"
#include "internal/textutil/title.h"

namespace quorel::app {
namespace {

// Caps the title part of the file name: a title of 100 letters "a" keeps 64 of them. The stamp and
// the extension come on top.
constexpr size_t kExportStemLen = 64;
constexpr int64_t kCorrectionMaxTokens = 8192;

// A missing key and an explicit null both leave `into` as it was, so the member initialisers of
// the request act as the defaults. A value of the wrong type makes get_to throw.
template <class T>
void Optional(const nlohmann::json& j, std::string_view key, T& into) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(into);
}

// Formats the time in the process's own time zone: 2026-01-02T03:04:05Z under TZ=UTC gives
// "20260102-030405". The stamp is no finer than a second, so two exports can share it.
std::string LocalStamp(base::WallTime now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

}  // namespace

void from_json(const nlohmann::json& j, ExportRequest& r) {
  Optional(j, "format", r.format);
  Optional(j, "text", r.text);
  Optional(j, "title", r.title);
  Optional(j, "correct", r.correct);
  Optional(j, "html", r.html);
  Optional(j, "dir", r.dir);
}

void to_json(nlohmann::json& j, const ExportResult& r) {
  j = nlohmann::json{{"url", r.url}, {"path", r.path}, {"name", r.name}, {"size", r.size}};
}

// Returns the text unchanged when there is no model to ask or the reply is blank. The only error
// is a failed model call, and the caller decides whether that matters.
base::Result<std::string> Service::CorrectText(const base::Context& ctx,
                                               std::string_view text) const {
  if (ResolveDocProvider() == nullptr && engines_ == nullptr) return std::string(text);
  provider::ChatRequest req;
  provider::Message& m = req.messages.emplace_back();
  m.role = "user";
  // Instructions and text travel in one user message, with a rule of three dashes between them.
  m.content = fmt::format("{}\n\n---\n{}", kCorrectionPrompt, text);
  req.max_tokens = kCorrectionMaxTokens;
  base::Result<LLMCall> call = RunLLM(ctx, "correct_text", req);
  if (!call) return std::unexpected(call.error());
  // A view into the reply held by `call`, hence the copy into a new string on return.
  std::string_view fixed = base::TrimSpace(call->response.message.content);
  if (fixed.empty()) return std::string(text);
  return std::string(fixed);
}

// The request is checked and the document generated in memory before the disk is touched, so a
// refused request or a failed generation creates no folder and no file.
base::Result<ExportResult> Service::Export(const base::Context& ctx,
                                           const ExportRequest& request) const {
  // " PDF " becomes "pdf". The cleaned value also picks the generator and serves as the file
  // extension.
  const std::string format = base::ToLowerText(base::TrimSpace(request.format));
  if (format != "docx" && format != "pdf") {
    return std::unexpected(HTTPError(400, "format must be docx or pdf"));
  }
  if (base::TrimSpace(request.text).empty()) return std::unexpected(HTTPError(400, "empty text"));
  base::Result<std::string> bytes;
  if (request.html) {
    if (format != "docx") {
      return std::unexpected(HTTPError(400, "html export supported only for docx"));
    }
    bytes = document::GenerateHTML(format, request.text, request.title);
  } else {
    std::string text = request.text;
    if (request.correct) {
      // Correction is best effort: when it fails the raw text is exported, and the caller learns
      // of it only through the log.
      base::Result<std::string> fixed = CorrectText(ctx, text);
      if (!fixed) {
        base::Log("export", "LLM correction failed: {} (exporting raw)", fixed.error().What());
      } else if (!base::TrimSpace(*fixed).empty()) {
        text = std::move(*fixed);
      }
    }
    bytes = document::Generate(format, document::typograph::Text(text), request.title);
  }
  if (!bytes) return std::unexpected(HTTPError(500, "generate failed: " + bytes.error().What()));

  const std::string sub = SanitizeExportDir(request.dir);
  // Beneath the state folder, no link followed into the exports or below.
  std::error_code ec;
  // The error_code overload keeps a file system failure from throwing here.
  std::filesystem::create_directories(state_dir_, ec);
  base::FileBeneath folder = base::InStateFolder(ExportTextDir());
  if (!sub.empty()) folder = base::StateChild(folder, sub);
  // Named after its source: "отчёт.txt" exports as "…-отчёт.pdf".
  const std::string_view title = textutil::WithoutFileExtension(request.title);
  // Falls back step by step: "Отчёт: итоги" gives "Отчёт итоги", while a request without a title
  // ends up as "export".
  std::string stem = textutil::SanitizeTitle(title, kExportStemLen);
  if (stem.empty()) stem = SanitizeExportName(title);
  if (stem.empty()) stem = "export";
  const std::string name = fmt::format("{}-{}.{}", LocalStamp(clock_.Now()), stem, format);
  base::Result<std::filesystem::path> path = WriteNewFile(folder, name, *bytes);
  // A full disk gets its own status and a message with the bare file name, so it has to be tested
  // before the general 500 below.
  if (!path && path.error().Is(base::kNoSpace)) {
    return std::unexpected(HTTPError(base::kNoSpaceStatus, base::NoSpaceMessage(name)));
  }
  if (!path) return std::unexpected(HTTPError(500, path.error().What()));
  // The name is taken from the path that was written, not from `name`: a second export in the same
  // second is stored as "… (2).docx", and the address must lead to that file.
  const std::string written = path->filename().string();
  return ExportResult{.url = "/api/export-file/" + (sub.empty() ? written : sub + "/" + written),
                      .path = path->string(),
                      .name = written,
                      .size = static_cast<int64_t>(bytes->size())};
}

// Both refusals are 400, since the fault lies in the bytes supplied. Empty input is turned away
// before parsing to get its own message.
base::Result<std::string> Service::DocxToHTML(const base::Context&, std::string_view docx) const {
  if (docx.empty())
    return std::unexpected(HTTPError(400, std::string(document::kDocxEmptyRefusal)));
  base::Result<document::DocxDoc> doc = document::ParseDocx(docx, false);
  if (!doc) return std::unexpected(HTTPError(400, document::DocxRefusal(doc.error())));
  return document::RenderHTML(doc->paras);
}

}  // namespace quorel::app
