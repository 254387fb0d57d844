// The OpenAI-wire stream reader over a hostile response body: any bytes, cut
// anywhere, end in exactly one finish.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/stream_body.h"
#include "internal/provider/openai_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorel;
  provider::OpenAIStreamOptions options;
  options.provider_name = "fuzz";
  options.trailing_usage_wait = std::chrono::milliseconds(20);
  auto body = std::make_unique<fuzz::BytesBody>(fuzz::Body(data, size), fuzz::ReadSize(data, size));
  provider::EventStream stream = provider::StartOpenAIStream(base::Context::Background(),
                                                             std::move(body), options);
  fuzz::DrainChecked(stream);
  return 0;
}
