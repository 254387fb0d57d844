// A 24-megapixel camera JPEG turned into the page's PNG data URL, next to the
// baseline of libjpeg-turbo alone decoding the same file. The peak memory the
// call adds is measured in a forked child and given per source pixel.
#include <sys/wait.h>
#include <unistd.h>

// libjpeg's header needs FILE and size_t declared first.
#include <cstddef>
#include <cstdio>

#include <fstream>
#include <string>
#include <vector>

#include <jpeglib.h>

#include <benchmark/benchmark.h>

#include "internal/base/base64.h"
#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/imgdecode/data_url.h"

namespace quorel::imgdecode {
namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

// A photo-like picture: a colour gradient with sensor-like noise, quality 90.
// Empty when ImageMagick is missing.
const std::string& PhotoJpeg() {
  static const std::string jpeg = [] {
    base::testing::TempDir dir;
    const std::string path = (dir / "photo.jpg").string();
    base::ProcessOptions options;
    options.argv = {"convert", "-size", std::to_string(kWidth) + "x" + std::to_string(kHeight),
                    "gradient:#305080-#e0c090", "-attenuate", "0.25", "+noise", "Gaussian",
                    "-quality", "90", path};
    auto run = base::RunProcess(base::Context::Background(), options);
    if (!run || run->exit_code != 0) return std::string();
    auto bytes = base::ReadFile(path, 64 << 20);
    return bytes ? std::move(*bytes) : std::string();
  }();
  return jpeg;
}

long ProcStatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

// Peak resident memory added by `run`, in bytes, measured in a forked child
// whose high-water mark is reset first; -1 when it cannot be measured.
template <class F>
double PeakGrowth(F run) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    long growth = -1;
    if (std::ofstream("/proc/self/clear_refs") << "5") {
      const long before = ProcStatusKb("VmRSS");
      run();
      growth = (ProcStatusKb("VmHWM") - before) * 1024;
    }
    (void)!write(fds[1], &growth, sizeof growth);
    _exit(0);
  }
  close(fds[1]);
  long growth = -1;
  if (read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return static_cast<double>(growth);
}

// Baseline: libjpeg-turbo alone decoding the file to RGB, row by row.
void BM_JpegBareDecode24MP(benchmark::State& state) {
  const std::string& jpeg = PhotoJpeg();
  if (jpeg.empty()) {
    state.SkipWithError("ImageMagick convert is not installed");
    return;
  }
  std::vector<unsigned char> rgb;
  for (auto _ : state) {
    jpeg_decompress_struct info{};
    jpeg_error_mgr err{};
    info.err = jpeg_std_error(&err);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    rgb.resize(static_cast<size_t>(info.output_width) * info.output_height * 3);
    while (info.output_scanline < info.output_height) {
      JSAMPROW row = rgb.data() + static_cast<size_t>(info.output_scanline) * info.output_width * 3;
      jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    benchmark::DoNotOptimize(rgb.data());
  }
  state.counters["jpeg_MB"] = static_cast<double>(jpeg.size()) / (1 << 20);
}
BENCHMARK(BM_JpegBareDecode24MP)->Unit(benchmark::kMillisecond);

void BM_JpegToPngDataURL24MP(benchmark::State& state) {
  const std::string& jpeg = PhotoJpeg();
  if (jpeg.empty()) {
    state.SkipWithError("ImageMagick convert is not installed");
    return;
  }
  const std::string b64 = base::EncodeBase64(jpeg);
  size_t url_size = 0;
  for (auto _ : state) {
    nlohmann::json out = DecodeToDataURL("photo.jpg", b64);
    if (!out.value("ok", false)) {
      state.SkipWithError(out.dump().c_str());
      return;
    }
    url_size = out["dataUrl"].get_ref<const std::string&>().size();
  }
  const double growth = PeakGrowth([&] {
    nlohmann::json out = DecodeToDataURL("photo.jpg", b64);
    benchmark::DoNotOptimize(out);
  });
  const double pixels = double{kWidth} * kHeight;
  state.counters["url_MB"] = static_cast<double>(url_size) / (1 << 20);
  state.counters["peak_MB"] = growth / (1 << 20);
  state.counters["peak_per_px"] = growth / pixels;
  state.SetLabel("goal <= 400 ms, peak_per_px <= 4");
}
BENCHMARK(BM_JpegToPngDataURL24MP)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorel::imgdecode
