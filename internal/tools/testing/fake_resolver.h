#pragma once
// FakeResolver: a HostResolver with scripted answers per host name, counting
// the lookups it was asked for. Thread-safe.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tools/web/url_safety.h"

namespace quorel::tools::testing {

class FakeResolver final : public HostResolver {
 public:
  // `host` resolves to these literal addresses (in this order).
  void Answer(std::string host, std::vector<std::string> addresses) {
    std::vector<IpAddress> ips;
    for (const std::string& a : addresses) ips.push_back(*IpAddress::Parse(a));
    std::lock_guard lock(mu_);
    answers_[std::move(host)] = std::move(ips);
  }

  base::Result<std::vector<IpAddress>> LookupAll(const base::Context& ctx,
                                                 std::string_view host) override {
    QUOREL_RETURN_IF_ERROR(ctx.Err());
    std::lock_guard lock(mu_);
    ++lookups_;
    auto it = answers_.find(std::string(host));
    if (it == answers_.end()) return base::Fail(base::kNotFound, "lookup {}: no such host", host);
    return it->second;
  }

  int lookups() const {
    std::lock_guard lock(mu_);
    return lookups_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<IpAddress>, std::less<>> answers_;
  int lookups_ = 0;
};

}  // namespace quorel::tools::testing
