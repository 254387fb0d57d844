// The scheduled jobs file (cron.json): what reads writes back and reads again
// to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/cron/job.h"
#include "internal/cron/zone.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorel;
  auto jobs = cron::DecodeJobsFile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!jobs || !*jobs) return 0;
  const std::string text = cron::EncodeJobsFile(**jobs, cron::UtcZone());
  auto again = cron::DecodeJobsFile(text);
  fuzz::Check(again && *again && (*again)->size() == (*jobs)->size());
  fuzz::Check(cron::EncodeJobsFile(**again, cron::UtcZone()) == text);
  return 0;
}
