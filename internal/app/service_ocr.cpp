// Text recognition of one image: through the engine function "ocr", else
// the local vision lane and then the cloud provider; and saving the text.

#include <time.h>

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/app/export_paths.h"
#include "internal/app/http_error.h"
#include "internal/app/ocr.h"
#include "internal/app/service.h"
#include "internal/app/vision_provider.h"
#include "internal/base/base64.h"
#include "internal/base/file.h"
#include "internal/base/text.h"

namespace quorel::app {
namespace {

// The one message for a failed recognition; the underlying error is not passed on to the caller.
constexpr std::string_view kOCRUnavailable = "ocr unavailable";

// Base64 is often wrapped into lines. Only CR and LF are dropped, so other stray characters are
// left for the decoder to judge.
std::string WithoutLineBreaks(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (char c : data) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

std::string LocalStamp(base::WallTime now) {
  // The cast brings the time to the system clock's own precision, the only one to_time_t accepts.
  const time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  struct tm local {};
  localtime_r(&t, &local);
  // tm counts years from 1900 and months from 0: January 2026 is held as 126 and 0, and printed as
  // "202601".
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

void to_json(nlohmann::json& j, const OCRResult& r) {
  j = nlohmann::json{{"text", r.text}, {"model", r.model}};
  // The engine and the blocks are written only when there are some, so a reader must expect either
  // key to be absent.
  if (r.engine) j["engine"] = *r.engine;
  if (!r.blocks.empty()) j["blocks"] = r.blocks;
}

// Tells the type from the leading bytes alone. Anything unknown or too short is reported as PNG,
// so the result is never empty.
std::string SniffImageMime(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (b.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  // RIFF is a container for other formats too, so the form type at bytes 8 to 11 decides; bytes 4
  // to 7 hold a length. The size check keeps substr within the data.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  if (b.starts_with("BM")) return "image/bmp";
  // The lengths are given because each signature contains a zero byte, at which a plain literal
  // would end.
  if (b.starts_with(std::string_view("II*\0", 4)) || b.starts_with(std::string_view("MM\0*", 4))) {
    return "image/tiff";
  }
  // These files open with a box whose size fills the first four bytes, so the marker sits at byte
  // 4 and the brand at byte 8. A brand not listed falls through to PNG.
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp") {
    const std::string_view brand = b.substr(8, 4);
    if (brand == "avif" || brand == "avis") return "image/avif";
    if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1") {
      return "image/heic";
    }
  }
  return "image/png";
}

// Takes the image as base64 and passes it on in that form; it is decoded only to validate it and
// find its type. An empty prompt means the default one.
base::Result<OCRResult> Service::OCR(const base::Context& ctx, std::string_view data,
                                     std::string_view prompt) const {
  // Measured on the base64 text as received, line breaks included, before anything is copied or
  // decoded.
  if (data.size() > kVisionMaxBase64) return std::unexpected(HTTPError(413, "image too large"));
  const std::string image = WithoutLineBreaks(data);
  base::Result<std::string> bytes = base::DecodeBase64(image);
  if (!bytes) return std::unexpected(HTTPError(400, "invalid image data"));
  // The cloud reads the image by the type it is told: the real one.
  const std::string mime = SniffImageMime(*bytes);
  // The decoded image has served its purpose; the base64 text is used from here on.
  bytes->clear();
  const std::string used_prompt(prompt.empty() ? kOCRDefaultPrompt : prompt);
  // When the user's own-key mode lacks its key, that explanation replaces the given text. The
  // status is 502 either way.
  auto refusal = [&](std::string_view text) {
    return std::unexpected(HTTPError(
        502, std::string(VisionOwnModeKeyMissing(ctx) ? kVisionOwnKeyMissingText : text)));
  };

  // With an engine manager present this branch always returns, so the local lane and the cloud
  // provider below serve only a service without one.
  if (engines_ != nullptr) {
    base::Result<engine::RunOutput> out =
        engines_->Run(ctx, "ocr", VisionInput{image, used_prompt, mime});
    if (!out) {
      // Separates having nothing to run, which needs a provider set up, from an engine that ran
      // and failed.
      const bool none =
          out.error().Is(engine::kNoAvailableEngine) || !engines_->Resolve("ocr").has_value();
      return refusal(none ? kVisionNoProviderText : kOCRUnavailable);
    }
    // The pointer form of any_cast gives null on an unexpected type instead of throwing.
    const auto* v = std::any_cast<VisionOut>(&out->value);
    if (v == nullptr) return refusal(kOCRUnavailable);
    return OCRResult{v->text, v->model, EngInfo("ocr", out->engine), v->blocks};
  }

  LocalVisionAnswer local = TryLocalVision(ctx, image, used_prompt, local_vision_);
  // An answer from the local lane ends the call, so the cloud provider is asked only without one.
  // The model name is marked: "local: " and then the name.
  if (local.answered) {
    const std::string model = "local: " + local.model;
    return OCRResult{local.text,
                     model,
                     engine::Info{"legacy", model, std::string(engine::kKindLocal), true},
                     {}};
  }
  base::Result<VisionProvider> p = ChooseVisionProvider(StoredSettings(ctx), settings_.Registry());
  if (!p) return refusal(kVisionNoProviderText);
  base::Result<VisionText> t = CallVision(ctx, *p, image, used_prompt, mime);
  if (!t) return std::unexpected(HTTPError(502, std::string(kOCRUnavailable)));
  return OCRResult{std::move(t->text), p->DefaultModel(),
                   engine::Info{"legacy", p->DefaultModel(), std::string(engine::kKindAPI), false},
                   std::move(t->blocks)};
}

// Saves recognised text under a stamped name and returns the full path. Blank text is refused
// before any folder is made.
base::Result<std::filesystem::path> Service::OCRTextSave(std::string_view name,
                                                         std::string_view text) const {
  if (base::TrimSpace(text).empty()) return std::unexpected(HTTPError(400, "empty text"));
  // Beneath the state folder: a linked ocr folder gets no file.
  std::error_code ec;
  std::filesystem::create_directories(state_dir_, ec);
  const base::FileBeneath dir = base::InStateFolder(OCRTextDir());
  // The folder has to exist before the write below, and a failure here is reported with its own
  // cause.
  if (base::Result<> made = base::MakeFolders(dir); !made) {
    return std::unexpected(HTTPError(500, made.error().What()));
  }
  const base::FileBeneath file = base::StateChild(
      dir, fmt::format("{}-{}.txt", LocalStamp(clock_.Now()), SanitizeOCRName(name)));
  if (base::Result<> written = base::WriteFileAtomic(file, text, 0644); !written) {
    return std::unexpected(HTTPError(500, written.error().What()));
  }
  return file.Path();
}

}  // namespace quorel::app
