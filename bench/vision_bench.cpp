// Shrinking an image for the local vision lane (decode, resample, encode)
// against the baseline of decoding the same JPEG alone with the same library;
// a small JPEG announcing 7999x7999, whose decoded pixels held is the figure
// that matters (scaled decoding keeps it near the target's size).

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <stb/stb_image_write.h>

#include "internal/app/image_resize.h"
#include "internal/base/base64.h"
#include "internal/docblocks/det_blocks.h"

namespace {

// The encoder hands over its output in pieces, so each call has to append to the string behind
// context; assigning would keep only the last piece.
void Append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<size_t>(size));
}

// Encoded once and shared, so no benchmark times the making of its input. The pixel values repeat
// every 251 bytes, which gives the codec some detail to work on instead of a flat colour.
const std::string& PhotoJpeg() {
  static const std::string jpeg = [] {
    const int w = 2200, h = 1000;
    std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>((i * 7) % 251);
    std::string out;
    stbi_write_jpg_to_func(Append, &out, w, h, 3, rgb.data(), 85);
    return out;
  }();
  return jpeg;
}

void BM_DecodeJpegBaseline(benchmark::State& state) {
  const std::string& jpeg = PhotoJpeg();
  for (auto _ : state) {
    auto image = quorel::app::DecodeImage(jpeg);
    benchmark::DoNotOptimize(image);
  }
}
BENCHMARK(BM_DecodeJpegBaseline)->Unit(benchmark::kMillisecond);

// The input is turned into base64 before the loop; decoding it again is part of the measured call.
void BM_ResizeImageForVLM(benchmark::State& state) {
  const std::string b64 = quorel::base::EncodeBase64(PhotoJpeg());
  for (auto _ : state) {
    auto out = quorel::app::ResizeImageForVLM(b64, quorel::app::kVLMMaxSide);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ResizeImageForVLM)->Unit(benchmark::kMillisecond);

void BM_ResizeHugeAnnouncedJpeg(benchmark::State& state) {
  std::string jpeg;
  {
    std::vector<unsigned char> rgb(16 * 16 * 3, 90);
    stbi_write_jpg_to_func(Append, &jpeg, 16, 16, 3, rgb.data(), 85);
    // FF C0 opens the JPEG frame header. Two marker bytes, two of length and one of precision put
    // the height at +5 and the width at +7, each with the high byte first: 7999 is written as 31,
    // 63, since 31 * 256 + 63 = 7999.
    const size_t sof = jpeg.find("\xff\xc0");
    for (size_t at : {sof + 5, sof + 7}) {
      jpeg[at] = static_cast<char>(7999 >> 8);
      jpeg[at + 1] = static_cast<char>(7999 & 0xff);
    }
  }
  const std::string b64 = quorel::base::EncodeBase64(jpeg);
  size_t held = 0;
  for (auto _ : state) {
    // This decode exists to read the size of the pixel buffer, and its time counts in the loop
    // along with the resize.
    auto image = quorel::app::DecodeImage(jpeg, quorel::app::kVLMMaxSide);
    held = image ? image->pixels.size() : 0;
    auto out = quorel::app::ResizeImageForVLM(b64, quorel::app::kVLMMaxSide);
    benchmark::DoNotOptimize(out);
  }
  state.counters["decoded_MB"] = static_cast<double>(held) / (1024 * 1024);
}
BENCHMARK(BM_ResizeHugeAnnouncedJpeg)->Unit(benchmark::kMillisecond);

void BM_ParseDetBlocks(benchmark::State& state) {
  std::string reply;
  for (int i = 0; i < 200; ++i) {
    reply += "<|det|>text [10, 20, 300, 40]<|/det|>Строка распознанного текста номер " +
             std::to_string(i) + "\n";
  }
  for (auto _ : state) {
    auto parsed = quorel::docblocks::ParseDetBlocks(reply);
    benchmark::DoNotOptimize(parsed);
  }
  // Total bytes parsed, from which the library reports throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ParseDetBlocks);

}  // namespace
