// The Anthropic-wire (and DeepSeek) stream reader over a hostile response
// body: any bytes, cut anywhere, end in exactly one finish.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/stream_body.h"
#include "internal/provider/anthropic_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorel;
  provider::StreamReaderOptions options;
  options.provider_name = "fuzz";
  options.log_tag = "fuzz";
  // The read size's lowest bit also picks the dialect.
  size_t read_size = fuzz::ReadSize(data, size);
  options.dialect = read_size % 2 == 0 ? provider::WireDialect::kDeepSeek
                                       : provider::WireDialect::kAnthropic;
  auto body = std::make_unique<fuzz::BytesBody>(fuzz::Body(data, size), read_size);
  provider::EventStream stream = provider::StartAnthropicStream(base::Context::Background(),
                                                                std::move(body), options);
  fuzz::DrainChecked(stream);
  return 0;
}
