// Shrinking an image for the local vision lane (decode, resample, encode)
// against the baseline of decoding the same JPEG alone with the same library.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include "internal/app/image_resize.h"
#include "internal/base/base64.h"
#include "internal/docblocks/det_blocks.h"

namespace {

void Append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<size_t>(size));
}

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
    int w = 0, h = 0, comp = 0;
    unsigned char* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(jpeg.data()),
                                              static_cast<int>(jpeg.size()), &w, &h, &comp, 4);
    benchmark::DoNotOptimize(px);
    stbi_image_free(px);
  }
}
BENCHMARK(BM_DecodeJpegBaseline)->Unit(benchmark::kMillisecond);

void BM_ResizeImageForVLM(benchmark::State& state) {
  const std::string b64 = quorel::base::EncodeBase64(PhotoJpeg());
  for (auto _ : state) {
    auto out = quorel::app::ResizeImageForVLM(b64, quorel::app::kVLMMaxSide);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ResizeImageForVLM)->Unit(benchmark::kMillisecond);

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
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ParseDetBlocks);

}  // namespace
