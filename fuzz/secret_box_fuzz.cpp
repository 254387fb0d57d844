// Sealed secrets as stored in the settings (a file any program of the user can
// change): opening damaged values fails cleanly, and any value sealed opens
// back to itself under its own label only.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/context.h"
#include "internal/secrets/key_source.h"
#include "internal/secrets/secret_box.h"

namespace {

class FixedKey final : public quorel::secrets::KeySource {
 public:
  quorel::base::Result<std::string> Key(const quorel::base::Context&) override {
    return std::string(quorel::secrets::kKeyBytes, 'k');
  }
  std::string Describe() const override { return "fixed key"; }
};

using quorel::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorel;
  static secrets::SecretBox box(std::make_unique<FixedKey>());
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const base::Context ctx = base::Context::Background();

  auto opened = box.Open(ctx, text, "provider.key");
  if (!secrets::IsSealed(text)) Check(opened.has_value() && *opened == text);

  auto sealed = box.Seal(ctx, text, "provider.key");
  Check(sealed.has_value());
  auto back = box.Open(ctx, *sealed, "provider.key");
  Check(back.has_value() && *back == text);
  if (!text.empty()) Check(!box.Open(ctx, *sealed, "other.key").has_value());
  return 0;
}
