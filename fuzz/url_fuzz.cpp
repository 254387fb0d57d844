// URLs the model asks to fetch. Every name resolves to the loopback address
// here, so a URL that passes the check must name a public address literal as
// curl reads it: a host that the check takes for a literal but curl for a name
// (and resolves by itself) aborts. Also the pinned dial target and the address
// parser's round trip.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "fuzz/check.h"
#include "internal/base/context.h"
#include "internal/tools/web/url_safety.h"

namespace {

using quorel::tools::IpAddress;

class FixedResolver final : public quorel::tools::HostResolver {
 public:
  explicit FixedResolver(IpAddress ip) : ip_(ip) {}
  quorel::base::Result<std::vector<IpAddress>> LookupAll(const quorel::base::Context&,
                                                          std::string_view) override {
    return std::vector<IpAddress>{ip_};
  }

 private:
  IpAddress ip_;
};

using quorel::fuzz::Check;

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The host curl connects to for `url`, without IPv6 brackets.
std::optional<std::string> CurlHost(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* raw = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || raw == nullptr) {
    return std::nullopt;
  }
  std::string host(raw);
  curl_free(raw);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (auto zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  return host;
}

bool PublicLiteral(const std::string& host) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) != 1 && inet_pton(AF_INET6, host.c_str(), buf) != 1) {
    return false;
  }
  return !quorel::tools::BlockedIp(std::string_view(host));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const base::Context ctx = base::Context::Background();

  FixedResolver loopback(IpAddress::V4(0x7f000001));
  if (auto url = tools::ValidateURL(ctx, text, loopback)) {
    std::optional<std::string> host = CurlHost(*url);
    Check(host.has_value() && PublicLiteral(*host));
  }
  if (auto pinned = tools::PinDialTarget(ctx, text, loopback)) {
    for (const IpAddress& ip : pinned->addresses) Check(!tools::BlockedIp(ip));
  }

  FixedResolver public_dns(IpAddress::V4(0x5db8d822));  // 93.184.216.34
  if (auto url = tools::ValidateURL(ctx, text, public_dns)) {
    Check(tools::ValidateURL(ctx, *url, public_dns).has_value());
  }
  (void)tools::PinDialTarget(ctx, text, public_dns);
  (void)tools::ValidateHost(ctx, text, loopback);

  if (std::optional<IpAddress> ip = IpAddress::Parse(text)) {
    std::optional<IpAddress> again = IpAddress::Parse(ip->ToString());
    Check(again.has_value() && *again == *ip);
  }
  return 0;
}
