/*
 * Splits a message's attachments into images for the model and text added to the message.
 * PlanAttachments tries each file as an image when images are enabled and gathers the others for
 * InjectFiles, which writes them inline or as a short note. Both routes accept raw bytes or base64
 * text, and raw bytes win when present.
 */
#include "internal/app/attachments.h"

#include <fmt/format.h>

#include "internal/base/base64.h"
#include "internal/base/log.h"
#include "internal/base/text.h"

namespace quorel::app {
namespace {

constexpr std::string_view kMarker = "base64,";
constexpr std::string_view kFence = "```\n";

// Ignores case and outer spaces and folds "image/jpg" into "image/jpeg". The returned view points
// to a literal, so it stays valid after the candidate is gone.
std::optional<std::string_view> ImageMime(std::string_view candidate) {
  const std::string t = base::ToLowerAscii(base::TrimSpace(candidate));
  if (t == "image/jpeg" || t == "image/jpg") return "image/jpeg";
  if (t == "image/png") return "image/png";
  if (t == "image/gif") return "image/gif";
  if (t == "image/webp") return "image/webp";
  return std::nullopt;
}

}  // namespace

std::optional<DecodedImage> DecodeImageAttachment(const FileInfo& file) {
  // Raw bytes need no marker, so 0 stands in to pass the check below. Otherwise data without the
  // marker is not treated as an image.
  const size_t marker = file.bytes ? 0 : file.data.find(kMarker);
  if (marker == std::string::npos) return std::nullopt;
  std::vector<std::string_view> candidates;
  std::string_view data(file.data);
  if (!file.bytes && data.starts_with("data:")) {
    // In "data:image/png;base64,AAAA" the marker is at 15, so ten characters from position 5 give
    // "image/png;", and dropping the semicolon leaves the type. This type is tried before the
    // file's declared one.
    std::string_view declared = data.substr(5, marker - 5);
    if (declared.ends_with(';')) declared.remove_suffix(1);
    candidates.push_back(declared);
  }
  candidates.push_back(file.type);
  // A file name's extension is tried last; the table holds media types only,
  // so it never matches and such a file follows the text path.
  if (size_t dot = file.name.rfind('.'); dot != std::string::npos) {
    candidates.push_back(std::string_view(file.name).substr(dot + 1));
  }
  for (std::string_view c : candidates) {
    auto mime = ImageMime(c);
    if (!mime) continue;
    if (file.bytes) {
      if (file.bytes->empty()) return std::nullopt;
      return DecodedImage{std::string(*mime), *file.bytes};
    }
    auto bytes = base::DecodeBase64(data.substr(marker + kMarker.size()));
    // Once a type is recognised, broken or empty content ends the search; further candidates would
    // meet the same data.
    if (!bytes || bytes->empty()) return std::nullopt;
    return DecodedImage{std::string(*mime), std::move(*bytes)};
  }
  return std::nullopt;
}

bool IsPrintable(std::string_view bytes) {
  if (bytes.empty() || !base::ValidUtf8(bytes)) return false;
  size_t total = 0;
  size_t printable = 0;
  while (!bytes.empty()) {
    const base::DecodedRune r = base::DecodeRune(bytes);
    bytes.remove_prefix(r.size);
    ++total;
    // Controls are the code points below 0x20 and those from 0x7F to 0x9F.
    const bool control = r.rune < 0x20 || (r.rune >= 0x7F && r.rune < 0xA0);
    if (!control || r.rune == '\n' || r.rune == '\r' || r.rune == '\t') ++printable;
  }
  // Whole-number arithmetic for "more than 80%". With 10 code points, 8 printable ones give 80 >
  // 80 and fail, while 9 give 90 > 80 and pass.
  return printable * 10 > total * 8;
}

std::string InjectFiles(std::string_view text, const std::vector<FileInfo>& files) {
  if (files.empty()) return std::string(text);
  std::string out(text);
  out += "\n\n--- Attached files ---\n";
  for (const FileInfo& f : files) {
    // The heading is written before the content is examined, so a file whose data is missing,
    // empty or cannot be decoded is still listed by name.
    out += fmt::format("\n### {} ({})\n", f.name, f.type);
    const size_t marker = f.bytes ? 0 : f.data.find(kMarker);
    if (marker == std::string::npos) continue;
    const std::string_view b64 =
        f.bytes ? std::string_view() : std::string_view(f.data).substr(marker + kMarker.size());
    // Four base64 characters hold three bytes, so the size is estimated without decoding. A
    // payload of 682668 characters gives 512001, one above the limit, and is noted as about 500
    // KB.
    const size_t estimate = f.bytes ? f.bytes->size() : b64.size() * 3 / 4;
    if (estimate > kMaxFileInjectSize) {
      out += fmt::format("[File too large: ~{} KB — skipped inline]\n", estimate / 1024);
      continue;
    }
    // Declared outside the branch because content is a view into it and is used until the end of
    // this pass.
    std::string from_base64;
    std::string_view content;
    if (f.bytes) {
      content = *f.bytes;
    } else {
      base::Result<std::string> read = base::DecodeBase64(b64);
      if (!read) continue;
      from_base64 = std::move(*read);
      content = from_base64;
    }
    if (content.empty()) continue;
    if (IsPrintable(content)) {
      out += kFence;
      if (content.size() > kMaxInlineTextBytes) {
        out += content.substr(0, kMaxInlineTextBytes);
        out +=
            fmt::format("\n[... {} chars truncated ...]\n", content.size() - kMaxInlineTextBytes);
      } else {
        out += content;
        // The closing fence must start on its own line, so a missing final newline is added.
        if (!content.ends_with('\n')) out += '\n';
      }
      out += kFence;
    } else {
      out += fmt::format("[Binary file: {} bytes]\n", content.size());
    }
  }
  out += "--- End attached files ---";
  return out;
}

AttachmentPlan PlanAttachments(std::string_view text, const std::vector<FileInfo>& files,
                               bool images_enabled) {
  AttachmentPlan plan;
  if (files.empty()) {
    plan.text = std::string(text);
    return plan;
  }
  std::vector<FileInfo> text_files;
  std::vector<std::string> labels;
  for (const FileInfo& f : files) {
    auto image = images_enabled ? DecodeImageAttachment(f) : std::nullopt;
    // An image of exactly the maximum size still goes as an image. A larger one falls through to
    // the text files, where its size also exceeds the inline limit and it becomes a size note.
    if (image && image->bytes.size() <= kMaxImageBytes) {
      plan.images.push_back(
          provider::MessageImage{.mime = image->mime, .data = base::EncodeBase64(image->bytes)});
      labels.push_back(fmt::format("{} ({})", f.name, image->mime));
      continue;
    }
    if (image) {
      base::Log("attach", "{}: {} МБ больше потолка {} МБ — уходит описью, без картинки",
                base::Quote(f.name), image->bytes.size() / (1024 * 1024),
                kMaxImageBytes / (1024 * 1024));
    }
    text_files.push_back(f);
  }
  // With no text files this returns the message unchanged, so a message with images alone gets
  // just the image block.
  plan.text = InjectFiles(text, text_files);
  if (!plan.images.empty()) {
    plan.text += "\n\n--- Attached images ---\n";
    // Labels and images are added in pairs above, so the names listed follow the order of the
    // images.
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) plan.text += "\n";
      plan.text += labels[i];
    }
    plan.text += "\n--- End attached images ---";
  }
  return plan;
}

}  // namespace quorel::app
