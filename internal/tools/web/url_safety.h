#pragma once
// URL and address safety for fetches made for the model: URLs, hosts and the
// addresses actually connected to are refused when they reach the local machine,
// private or carrier networks, link-local, multicast or unspecified addresses.
// All functions are thread-safe.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quorel::tools {

// An IPv4 or IPv6 address (without zone).
class IpAddress {
 public:
  // A literal address: dotted IPv4 ("10.0.0.5"), the other IPv4 forms that the
  // system's resolver accepts as numbers ("127.1", "0x7f.1", "2130706433"), or
  // IPv6 ("::1", "::ffff:10.0.0.1"; a "%zone" suffix is ignored). Nullopt for
  // anything else, names included.
  static std::optional<IpAddress> Parse(std::string_view text);
  static IpAddress V4(uint32_t host_order);
  static IpAddress V6(const std::array<uint8_t, 16>& bytes);
  // Nullopt for families other than AF_INET and AF_INET6.
  static std::optional<IpAddress> FromSockaddr(const sockaddr* addr, socklen_t len);

  bool is_v4() const { return v4_; }
  // Host order; only for is_v4().
  uint32_t v4() const { return v4_value_; }
  // The 16 bytes of an IPv6 address; only for !is_v4().
  const std::array<uint8_t, 16>& v6() const { return v6_; }
  // "10.0.0.5", "::1", "::ffff:10.0.0.1".
  std::string ToString() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  bool v4_ = true;
  uint32_t v4_value_ = 0;
  std::array<uint8_t, 16> v6_{};
};

// Whether connections to `ip` are refused: loopback (127.0.0.0/8, ::1),
// "this network" (0.0.0.0/8, ::), carrier-grade NAT (100.64.0.0/10),
// link-local (169.254.0.0/16, fe80::/10), private (10.0.0.0/8, 172.16.0.0/12,
// 192.168.0.0/16, fc00::/7) and multicast (224.0.0.0/4, ff00::/8). An IPv6
// address that carries an IPv4 address (IPv4-mapped ::ffff:0:0/96,
// IPv4-compatible ::/96, 6to4 2002::/16, NAT64 64:ff9b::/96) is judged by that
// IPv4 address.
bool BlockedIp(const IpAddress& ip);
// The same for a text: true when it is not a literal address.
bool BlockedIp(std::string_view text);

// Name resolution: every address of a host, both families.
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  // The addresses in the resolver's order; an error when the name cannot be
  // resolved. Returns at once with the context's error when it ends.
  virtual base::Result<std::vector<IpAddress>> LookupAll(const base::Context& ctx,
                                                         std::string_view host) = 0;
};

// The system's resolver (getaddrinfo, run off the caller's thread so that the
// caller wakes when its context ends).
class SystemResolver final : public HostResolver {
 public:
  static SystemResolver& Get();
  base::Result<std::vector<IpAddress>> LookupAll(const base::Context& ctx,
                                                 std::string_view host) override;
};

// Checks a URL before it is fetched and returns it in its normal form.
// Errors: "invalid URL: ...", "scheme \"ftp\" not allowed — only http/https",
// "URL has no host", "address ::1 is blocked (private/loopback/link-local)",
// "resolve example.test: ...", "resolve example.test: no addresses",
// "address example.test resolves to blocked IP 10.0.0.5 (private/loopback/link-local)".
// A name is refused when any of its addresses is refused. Fetch the returned
// text, and check again at connect time (CheckDialAddress or SafeDial): the
// name may resolve differently by then.
base::Result<std::string> ValidateURL(const base::Context& ctx, std::string_view url,
                                      HostResolver& resolver = SystemResolver::Get());

// The same rule for a bare host name or address (white space and surrounding
// "[" "]" removed first); "host is empty" for nothing.
base::Result<> ValidateHost(const base::Context& ctx, std::string_view host,
                            HostResolver& resolver = SystemResolver::Get());

// The check made when a connection is about to be opened, for clients that
// resolve by themselves (curl's open-socket callback, say): an error
// "ssrf dial to <ip> blocked (private/loopback/link-local)" for a refused address.
base::Result<> CheckDialAddress(const base::Context& ctx, const IpAddress& ip);

// The addresses to connect to for `host`: the literal itself, or every
// resolved address, each checked. Connect only to these (never resolve the
// name again). Errors: "ssrf dial to <host> blocked (private/loopback/link-local)",
// "ssrf dial resolve <host>: ...", "ssrf dial to <host> blocked (resolves to <ip>)".
base::Result<std::vector<IpAddress>> ResolveDialAddresses(
    const base::Context& ctx, std::string_view host,
    HostResolver& resolver = SystemResolver::Get());

// Where a request for `url` may connect, for a client that must not resolve the
// name by itself: the scheme, the host (without IPv6 brackets), the port (the
// scheme's default when none is given), the addresses from ResolveDialAddresses
// and, for a host name, the entry "host:port:addr,[v6addr]" that pins the name to
// those addresses (empty for an address literal). Errors: "invalid URL <quoted>"
// and those of ResolveDialAddresses.
struct PinnedDial {
  std::string scheme;
  std::string host;
  std::string port;
  std::vector<IpAddress> addresses;
  std::string resolve_entry;
};
base::Result<PinnedDial> PinDialTarget(const base::Context& ctx, std::string_view url,
                                       HostResolver& resolver);

// An open TCP connection (owns the descriptor, close-on-exec, blocking mode).
class TcpConnection {
 public:
  explicit TcpConnection(int fd) : fd_(fd) {}
  ~TcpConnection();
  TcpConnection(TcpConnection&& other) noexcept : fd_(other.Release()) {}
  TcpConnection& operator=(TcpConnection&& other) noexcept;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  int fd() const { return fd_; }
  // Hands the descriptor over; the object no longer closes it.
  int Release();

 private:
  int fd_;
};

// Connects to "host:port" ("[::1]:443" for IPv6) through ResolveDialAddresses,
// trying the checked addresses in order until one answers. Errors: "ssrf dial:
// ..." for an address without a port, the refusals above, the last connection
// failure, or the context's error when it ends first.
base::Result<TcpConnection> SafeDial(const base::Context& ctx, std::string_view address,
                                     HostResolver& resolver = SystemResolver::Get());

// The redirect rule of the web tools' HTTP client, asked before following a
// redirect to `url` after `requests_made` requests of the chain: "stopped
// after 10 redirects" once 10 were made, "redirect blocked: ..." when
// ValidateURL refuses the new URL.
base::Result<> CheckRedirect(const base::Context& ctx, int requests_made, std::string_view url,
                             HostResolver& resolver = SystemResolver::Get());

}  // namespace quorel::tools
