#pragma once
// Recognising an image file from its first bytes, and the file-name
// extensions of raw camera formats, which are never decoded. Pure functions.

#include <string>
#include <string_view>

namespace quorel::imgdecode {

// "png", "jpeg", "gif", "tiff", "webp", "heic", or empty when nothing matched.
using Format = std::string_view;

inline constexpr Format kPng = "png";
inline constexpr Format kJpeg = "jpeg";
inline constexpr Format kGif = "gif";
inline constexpr Format kTiff = "tiff";
inline constexpr Format kWebp = "webp";
inline constexpr Format kHeic = "heic";

// The format whose signature starts `bytes`, tried in the order above.
Format SniffFormat(std::string_view bytes);

// The text after the last "." of `filename`, lower case, when no "/" or "\"
// follows it; empty otherwise.
std::string FileExtension(std::string_view filename);
// Whether the extension of `filename` is one of the 26 raw camera formats
// ("cr2", "nef", "dng", ...).
bool IsRawExtension(std::string_view extension);

}  // namespace quorel::imgdecode
