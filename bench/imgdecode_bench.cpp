// A 24-megapixel camera JPEG turned into the page's PNG data URL (reduced to
// the page's side), next to the baseline of libjpeg-turbo alone decoding the
// same file whole, with the peak memory the call adds measured in a forked
// child; and a 4000 x 3000 photo decoded and reduced to the model's and the
// page's sides beside ImageMagick's convert -resize to the same size, in the
// same run, as a ratio.
#include <sys/wait.h>
#include <unistd.h>

// libjpeg's header needs FILE and size_t declared first.
#include <cstddef>
#include <cstdio>

#include <algorithm>
#include <chrono>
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
#include "internal/imgdecode/decode.h"

namespace quorel::imgdecode {
namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

// A photo-like picture written to `path`: a colour gradient with sensor-like
// noise, quality 90. False when ImageMagick is missing.
bool MakePhoto(const std::string& path, int width, int height) {
  base::ProcessOptions options;
  options.argv = {"convert", "-size", std::to_string(width) + "x" + std::to_string(height),
                  "gradient:#305080-#e0c090", "-attenuate", "0.25", "+noise", "Gaussian",
                  "-quality", "90", path};
  auto run = base::RunProcess(base::Context::Background(), options);
  return run && run->exit_code == 0;
}

const std::string& PhotoJpeg() {
  static const std::string jpeg = [] {
    base::testing::TempDir dir;
    const std::string path = (dir / "photo.jpg").string();
    if (!MakePhoto(path, kWidth, kHeight)) return std::string();
    auto bytes = base::ReadFile(path, 64 << 20);
    return bytes ? std::move(*bytes) : std::string();
  }();
  return jpeg;
}

// The 4000 x 3000 photo, kept on disk for convert for the whole run.
struct Photo12 {
  base::testing::TempDir dir;
  std::string path = (dir / "photo12.jpg").string();
  std::string bytes;
};
const Photo12& Photo12MP() {
  static const Photo12* photo = [] {
    auto* p = new Photo12();
    if (MakePhoto(p->path, 4000, 3000)) p->bytes = base::ReadFile(p->path, 64 << 20).value_or("");
    return p;
  }();
  return *photo;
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
  state.SetLabel("goal <= 400 ms, peak_MB <= 64");
}
BENCHMARK(BM_JpegToPngDataURL24MP)->Unit(benchmark::kMillisecond);

// The 4000 x 3000 photo decoded and reduced to `side` (1100: the model's,
// 2048: the page's), beside `convert photo.jpg -resize SIDExSIDE null:` (the
// same decode and reduction, nothing written) timed in the same run; ratio =
// ours / convert, best of the runs of each.
void BM_PhotoReduceBesideConvert(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  const Photo12& photo = Photo12MP();
  if (photo.bytes.empty()) {
    state.SkipWithError("ImageMagick convert is not installed");
    return;
  }
  using Clock = std::chrono::steady_clock;
  double ours = 1e9;
  for (auto _ : state) {
    const auto start = Clock::now();
    base::Result<RgbaImage> image = Decode(photo.bytes, kJpeg, side);
    ours = std::min(ours, std::chrono::duration<double>(Clock::now() - start).count());
    if (!image) {
      state.SkipWithError(image.error().What().c_str());
      return;
    }
    benchmark::DoNotOptimize(image->pixels.data());
  }
  double convert = 1e9;
  for (int i = 0; i < 3; ++i) {
    base::ProcessOptions options;
    options.argv = {"convert", photo.path, "-resize",
                    std::to_string(side) + "x" + std::to_string(side), "null:"};
    const auto start = Clock::now();
    auto run = base::RunProcess(base::Context::Background(), options);
    convert = std::min(convert, std::chrono::duration<double>(Clock::now() - start).count());
    if (!run || run->exit_code != 0) {
      state.SkipWithError("convert -resize failed");
      return;
    }
  }
  state.counters["ours_ms"] = ours * 1000;
  state.counters["convert_ms"] = convert * 1000;
  state.counters["ratio"] = ours / convert;
  state.SetLabel("goal: ratio < 1");
}
BENCHMARK(BM_PhotoReduceBesideConvert)->Arg(1100)->Arg(2048)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorel::imgdecode
