// IsLocalBaseURL: whether a configured base address points at this machine,
// judged by the URL's host alone.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <string_view>

#include "internal/base/text.h"
#include "internal/provider/openai_compat.h"

namespace quorel::provider {
namespace {

// The host of `url`, lower-cased, without brackets, port, user info or a
// trailing dot; "" when there is none. An address without a scheme is read
// as starting with its authority ("localhost:11434/v1").
std::string HostOf(std::string_view url) {
  url = base::TrimSpace(url);
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  std::string_view authority = url.substr(0, url.find_first_of("/?#\\"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return "";
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  while (host.ends_with('.')) host.remove_suffix(1);
  return base::ToLowerAscii(host);
}

bool IsLoopbackOrAnyAddress(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    const uint32_t addr = ntohl(v4.s_addr);
    return (addr >> 24) == 127 || addr == 0;
  }
  // An IPv6 zone ("::1%lo") does not change the address.
  const std::string bare = host.substr(0, host.find('%'));
  in6_addr v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

bool IsLocalBaseURL(std::string_view url) {
  const std::string host = HostOf(url);
  if (host.empty()) return false;
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  return IsLoopbackOrAnyAddress(host);
}

}  // namespace quorel::provider
