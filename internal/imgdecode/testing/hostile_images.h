#pragma once
// Image files for the decoders' tests, made on demand: files of a few bytes
// to a few kilobytes whose data really covers a canvas of 8000 x 8000 pixels
// (compression that costs next to nothing per pixel), each with a damaged
// copy, and a noisy photo of 64 megapixels. Not thread-safe.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::imgdecode::testing {

// The most memory a decode may add to the process that runs it.
inline constexpr size_t kPeakBudget = size_t{64} << 20;

struct ImageCase {
  std::string name;
  // A file name for it, with the format's usual extension.
  std::string filename;
  std::string file;
  // The same file damaged so that no picture can be drawn from it.
  std::string damaged;
  // False for a file refused as too large for its library's working memory.
  bool decodes = true;
  // The RGBA colour (4 bytes) the whole picture has; empty when it has none.
  std::string colour;
  // The colour may differ by this much on each channel (lossy formats).
  int tolerance = 0;
};

// The names of the cases, one for each way a file may cover a huge canvas
// cheaply: lossless WebP with one-symbol codes, arithmetic-coded progressive
// JPEG, zstd, LZMA and CCITT G4 TIFFs, 1-bit, all-zero and interlaced PNGs,
// GIFs, tiles.
std::vector<std::string> HostileImageNames();
// The case of that name, made the first time it is asked for.
const ImageCase& HostileImage(std::string_view name);

// A noisy photo of 9248 x 6936 pixels (a 64-megapixel camera's) as a JPEG,
// made by ImageMagick's convert the first time; empty when that failed.
const std::string& LargePhoto();
inline constexpr int kLargePhotoWidth = 9248;
inline constexpr int kLargePhotoHeight = 6936;

}  // namespace quorel::imgdecode::testing
