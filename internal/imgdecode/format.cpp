/*
 * Tells an image's format from its leading bytes, and raw camera files from their name alone.
 * IsRawExtension compares exactly, so it needs text as FileExtension gives it: lower case, without
 * the dot.
 */
#include "internal/imgdecode/format.h"

#include <algorithm>
#include <array>

namespace quorel::imgdecode {
namespace {

constexpr std::array<std::string_view, 26> kRawExtensions = {
    "cr2", "cr3", "crw", "nef", "nrw", "arw", "srw", "srf", "dng", "raf", "orf", "rw2", "rwl",
    "pef", "raw", "erf", "mrw", "r3d", "x3f", "3fr", "fff", "iiq", "sr2", "kdc", "bay", "mdc"};

constexpr std::array<std::string_view, 10> kHeicBrands = {"heic", "heix", "heim", "heis", "hevc",
                                                          "hevx", "hevm", "hevs", "mif1", "msf1"};

}  // namespace

Format SniffFormat(std::string_view b) {
  if (b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return kPng;
  if (b.starts_with("\xFF\xD8\xFF")) return kJpeg;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return kGif;
  // The length is given because of the NUL byte: without it "MM\0*" would be cut to "MM" and match
  // far too much.
  if (b.starts_with(std::string_view("II*\0", 4)) || b.starts_with(std::string_view("MM\0*", 4))) {
    return kTiff;
  }
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return kWebp;
  // The brand is bytes 8 to 11; the size test comes first because substr throws when it starts
  // past the end.
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp" &&
      std::ranges::find(kHeicBrands, b.substr(8, 4)) != kHeicBrands.end()) {
    return kHeic;
  }
  return {};
}

std::string FileExtension(std::string_view filename) {
  const size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(filename.substr(dot + 1));
  // The last dot was in a directory name: "a.b/c" gives an empty result, while "x.CR2" goes on to
  // give "cr2".
  if (ext.find_first_of("/\\") != std::string::npos) return "";
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return ext;
}

bool IsRawExtension(std::string_view extension) {
  return std::ranges::find(kRawExtensions, extension) != kRawExtensions.end();
}

}  // namespace quorel::imgdecode
