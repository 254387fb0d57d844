#pragma once
// Attachment planning for a chat message: each attached file travels to the
// model either as a message image or written into the message text (inlined
// text, a size note, or a binary note). Pure functions; never fail.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/message.h"

namespace quorel::app {

// One attachment as the front end sends it.
struct FileInfo {
  std::string name{};
  std::string type{};  // the declared media type
  std::string data{};  // base64 after "base64,", normally a data URL
  // The file itself when it came as bytes; `data` is then not read.
  std::optional<std::string> bytes{};
};

struct AttachmentPlan {
  std::string text{};
  std::vector<provider::MessageImage> images{};
};

inline constexpr size_t kMaxImageBytes = 5 * 1024 * 1024;
inline constexpr size_t kMaxFileInjectSize = 512000;
inline constexpr size_t kMaxInlineTextBytes = 20000;

struct DecodedImage {
  std::string mime;
  std::string bytes;
};
// The attachment as an image of a known type, or nullopt.
std::optional<DecodedImage> DecodeImageAttachment(const FileInfo& file);

// Valid UTF-8, not empty, and more than 80% of its code points printable
// (line feed, carriage return and tab count as printable).
bool IsPrintable(std::string_view bytes);

// The text with a block of the files appended.
std::string InjectFiles(std::string_view text, const std::vector<FileInfo>& files);

// Images of at most kMaxImageBytes become message images when
// `images_enabled`; everything else goes into the text.
AttachmentPlan PlanAttachments(std::string_view text, const std::vector<FileInfo>& files,
                               bool images_enabled);

}  // namespace quorel::app
