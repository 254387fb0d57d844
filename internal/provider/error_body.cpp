#include "internal/provider/error_body.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/redact/redact.h"

namespace quorel::provider {

std::string ReadErrBody(const base::Context& ctx, ResponseBody& body) {
  constexpr size_t kWant = kErrBodyEmergencyLimit + 1;
  constexpr size_t kStep = 64 * 1024;
  std::string out;
  while (out.size() < kWant) {
    size_t before = out.size();
    size_t step = std::min(kStep, kWant - before);
    out.resize(before + step);
    base::Result<size_t> n = body.Read(ctx, out.data() + before, step);
    out.resize(before + (n ? *n : 0));
    if (!n || *n == 0) break;
  }
  if (out.size() > kErrBodyEmergencyLimit) {
    out.resize(kErrBodyEmergencyLimit);
    out += fmt::format("\n[...тело ответа обрезано: превышен аварийный предел {} байт]",
                       kErrBodyEmergencyLimit);
  }
  return out;
}

std::string ErrBodyText(std::string_view bytes) { return redact::Redact(bytes); }

}  // namespace quorel::provider
