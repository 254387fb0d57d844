/*
 * Decides which hosts and addresses the web tools may contact, and opens or pins connections to
 * the addresses that passed. A URL goes through curl's URL parser, its host is put into ASCII, and
 * the result is either read as an address literal or handed to a HostResolver; every address found
 * then meets the same block list. ValidateURL, ValidateHost and CheckRedirect ask the question
 * before a request, while ResolveDialAddresses, SafeDial, PinDialTarget and CheckDialAddress ask
 * it for the addresses a connection will use. Both stages are needed, since a name can resolve
 * differently between them. Calls share no mutable state; a system lookup shares its result record
 * only with its own worker thread.
 */
#include "internal/tools/web/url_safety.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <curl/curl.h>
#include <idn2.h>

#include "internal/base/text.h"

namespace quorel::tools {

// Set only by testing/allow_loopback.cpp (AllowLoopbackForTest), which test
// binaries alone link: lets positive tests reach their own loopback servers.
// Nothing in the program sets it, so every check always applies there.
namespace testing_internal {
// A const object at namespace scope has internal linkage by default; this earlier extern
// declaration gives the key external linkage, so another source file can name the same object.
extern const base::ContextKey<bool> kAllowLoopbackKey;
const base::ContextKey<bool> kAllowLoopbackKey;
}  // namespace testing_internal

namespace {

constexpr std::string_view kBlockedClasses = "private/loopback/link-local";
// Compared with the number of requests already made. The message in CheckRedirect spells out the
// number 10 itself, so the two must change together.
constexpr int kMaxRedirects = 10;

// A context without the key yields a null pointer, which counts as false: the strict rule is the
// default.
bool LoopbackAllowed(const base::Context& ctx) {
  const bool* allowed = ctx.Value(testing_internal::kAllowLoopbackKey);
  return allowed != nullptr && *allowed;
}

std::optional<uint32_t> EmbeddedV4(const IpAddress& ip) {
  if (ip.is_v4()) return ip.v4();
  const std::array<uint8_t, 16>& b = ip.v6();
  auto tail = [&](size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
           uint32_t{b[at + 3]};
  };
  // Tests the half-open byte range [from, to).
  auto zeros = [&](size_t from, size_t to) {
    return std::all_of(b.begin() + from, b.begin() + to, [](uint8_t x) { return x == 0; });
  };
  // IPv4-compatible (::a.b.c.d, which includes :: and ::1) and IPv4-mapped.
  if (zeros(0, 12)) return tail(12);
  if (zeros(0, 10) && b[10] == 0xff && b[11] == 0xff) return tail(12);
  // NAT64 well-known prefix 64:ff9b::/96.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zeros(4, 12)) return tail(12);
  // 6to4 2002:aabb:ccdd::/48 carries aa.bb.cc.dd.
  if (b[0] == 0x20 && b[1] == 0x02) return tail(2);
  // A native IPv6 address carries no IPv4 address; BlockedIp then judges it by its own prefix.
  return std::nullopt;
}

bool BlockedV4(uint32_t x) {
  const uint32_t first = x >> 24;
  return first == 0 ||                        // 0.0.0.0/8
         first == 10 ||                       // 10.0.0.0/8
         (x & 0xFFC00000u) == 0x64400000u ||  // 100.64.0.0/10
         first == 127 ||                      // 127.0.0.0/8
         (x >> 16) == 0xA9FEu ||              // 169.254.0.0/16
         (x & 0xFFF00000u) == 0xAC100000u ||  // 172.16.0.0/12
         (x >> 16) == 0xC0A8u ||              // 192.168.0.0/16
         (x >> 28) == 0xEu;                   // 224.0.0.0/4
}

bool IsLoopback(const IpAddress& ip) {
  if (ip.is_v4()) return (ip.v4() >> 24) == 127;
  const std::array<uint8_t, 16>& b = ip.v6();
  bool one = std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; }) && b[15] == 1;
  if (one) return true;
  std::optional<uint32_t> v4 = EmbeddedV4(ip);
  return v4 && (*v4 >> 24) == 127;
}

// The address check with the test switch applied.
bool Refused(const base::Context& ctx, const IpAddress& ip) {
  if (!BlockedIp(ip)) return false;
  return !(LoopbackAllowed(ctx) && IsLoopback(ip));
}

// One part of a numeric IPv4 text: decimal, octal with a leading 0, or hex with 0x.
std::optional<uint64_t> ParseV4Part(std::string_view part) {
  // An empty part comes from text such as "1..2" or "127.", and makes the whole text no address.
  if (part.empty()) return std::nullopt;
  int base = 10;
  // Hex is tested before octal because both begin with 0. The size test leaves a lone "0" as a
  // decimal zero.
  if (part.size() > 1 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
    if (part.empty()) return uint64_t{0};  // "0x" reads as 0, like inet_aton
  } else if (part.size() > 1 && part[0] == '0') {
    // "010" therefore reads as 8, and "08" fails below because 8 is not an octal digit.
    base = 8;
    part.remove_prefix(1);
  }
  // Sixteen digits of the widest base, hex, are exactly 64 bits, so the conversion below cannot
  // overflow.
  if (part.size() > 16) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value, base);
  // from_chars stops at the first character it cannot use, so the end position must be checked
  // too; otherwise "12a" would read as 12.
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

// The numeric IPv4 forms of inet_aton, which the system's resolver accepts for
// a host: a, a.b, a.b.c and a.b.c.d, the last part filling the remaining bytes.
std::optional<uint32_t> ParseV4Loose(std::string_view text) {
  std::vector<uint64_t> parts;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    // Without a further dot the count is npos, which takes the rest of the text as the last part.
    std::string_view piece = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    std::optional<uint64_t> value = ParseV4Part(piece);
    if (!value) return std::nullopt;
    parts.push_back(*value);
    if (dot == std::string_view::npos) break;
    // A dot after the fourth part announces a fifth one.
    if (parts.size() == 4) return std::nullopt;
    start = dot + 1;
  }
  uint32_t out = 0;
  // Each part but the last stands for one byte, placed from the top down: shifts of 24, 16 and 8.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] > 0xFF) return std::nullopt;
    out |= static_cast<uint32_t>(parts[i]) << (24 - 8 * i);
  }
  const int last_bits = 32 - 8 * static_cast<int>(parts.size() - 1);
  const uint64_t last = parts.back();
  // A last part too large for its bits is rejected and not truncated: "1.16777216" needs 25 bits
  // where 24 are left.
  if (last_bits < 64 && last >> last_bits != 0) return std::nullopt;
  return out | static_cast<uint32_t>(last);
}

struct UrlCloser {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Strings handed out by curl_url_get belong to the caller and must go back through curl_free, not
// delete.
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

// One part of a parsed URL; nullopt when it is absent.
std::optional<std::string> UrlPart(CURLU* url, CURLUPart what, unsigned flags = 0) {
  char* raw = nullptr;
  // Any error code from curl counts as absence, so callers cannot tell a missing part from one
  // that could not be read.
  if (curl_url_get(url, what, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  CurlText owned(raw);
  return std::string(raw);
}

// The cast matters where char is signed: bytes from 0x80 up would be negative there and the
// comparison would miss them.
bool HasNonAscii(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// An internationalised host name in the ASCII form that name resolution
// and curl use (its punycode, "xn--…"; IDNA 2008 with the TR46 mapping, the
// transitional one as a second try, like curl), lower-cased.
base::Result<std::string> ToAsciiHost(std::string_view host) {
  // libidn2 reads a NUL-terminated string, which a string_view does not promise to be.
  const std::string input(host);
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(input.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) {
    idn2_free(out);
    // Cleared so that the retry starts from null and the freed pointer cannot be released a second
    // time below.
    out = nullptr;
    rc = idn2_to_ascii_8z(input.c_str(), &out, IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
  }
  if (rc != IDN2_OK || out == nullptr) {
    idn2_free(out);
    return base::Fail(base::kInvalidArgument,
                      "invalid URL: the host name {} cannot be written in ASCII: {}",
                      base::Quote(host), idn2_strerror(rc));
  }
  // The text is copied into a std::string before libidn2's buffer is freed.
  std::string ascii = base::ToLowerAscii(out);
  idn2_free(out);
  return ascii;
}

// The host of a parsed URL in its ASCII form, set back into the URL, once:
// what is checked and pinned is what curl connects to. Nullopt when there is
// no host.
base::Result<std::optional<std::string>> AsciiHost(CURLU* url) {
  std::optional<std::string> raw = UrlPart(url, CURLUPART_HOST);
  // A host already in ASCII is returned as it is and the URL handle stays untouched.
  if (!raw || !HasNonAscii(*raw)) return raw;
  QUOREL_ASSIGN_OR_RETURN(std::string ascii, ToAsciiHost(*raw));
  // Changing the handle itself means that reading the whole URL from it later yields the ASCII
  // name as well.
  if (curl_url_set(url, CURLUPART_HOST, ascii.c_str(), 0) != CURLUE_OK) {
    return base::Fail(base::kInvalidArgument, "invalid URL: host {}", base::Quote(ascii));
  }
  return std::optional<std::string>(std::move(ascii));
}

// Removes every leading "[" and trailing "]", so "[[::1]]" becomes "::1". The result is a view
// into the argument and must not outlive it.
std::string_view StripBrackets(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return host;
}

// An address literal as curl reads a URL's host: an IPv6 address (brackets
// already removed) or four decimal parts. Curl's URL parser rewrites every
// other numeric IPv4 form it accepts into that one, so whatever is left
// ("1.0x", "0x7f.1" in a bare host) is a name, for curl and here: it is
// resolved, checked and pinned like any name, never judged by a reading of
// our own.
std::optional<IpAddress> LiteralHost(std::string_view host) {
  // inet_pton reads a C string, so a NUL inside the text would hide everything behind it from the
  // parse.
  if (host.empty() || host.size() > 100 || host.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // A colon cannot occur in a host name, so such text is either an IPv6 address or, when parsing
  // fails, no literal.
  if (host.find(':') != std::string_view::npos) return IpAddress::Parse(host);
  in_addr addr{};
  // inet_pton takes just the four-part decimal form: "127.1" fails here although IpAddress::Parse
  // accepts it.
  if (::inet_pton(AF_INET, std::string(host).c_str(), &addr) != 1) return std::nullopt;
  return IpAddress::V4(ntohl(addr.s_addr));
}

// Steps shared by ValidateURL and ValidateHost for a host without brackets.
base::Result<> CheckHost(const base::Context& ctx, std::string_view host, HostResolver& resolver) {
  if (std::optional<IpAddress> literal = LiteralHost(host)) {
    if (Refused(ctx, *literal)) {
      return base::Fail(base::kPermissionDenied, "address {} is blocked ({})", host,
                        kBlockedClasses);
    }
    return base::Ok();
  }
  base::Result<std::vector<IpAddress>> addresses = resolver.LookupAll(ctx, host);
  if (!addresses) {
    return base::Error::WithCause(fmt::format("resolve {}: {}", host, addresses.error().What()),
                                  addresses.error());
  }
  // Needed because the loop below would find nothing to refuse in an empty list and the host would
  // pass.
  if (addresses->empty()) return base::Fail("resolve {}: no addresses", host);
  for (const IpAddress& ip : *addresses) {
    if (Refused(ctx, ip)) {
      return base::Fail(base::kPermissionDenied, "address {} resolves to blocked IP {} ({})", host,
                        ip.ToString(), kBlockedClasses);
    }
  }
  return base::Ok();
}

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

// "host:port" or "[v6]:port", like the usual split of a dial address.
base::Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return base::Fail(base::kInvalidArgument, "ssrf dial: address {}: {}", address, why);
  };
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // The length is tested first so that the index stays inside the text. In "[::1]:443" the
    // bracket closes at 4, the colon is at 5, the host is "::1" and the port "443".
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return fail("missing port in address");
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = address.substr(0, colon);
    // An IPv6 address without brackets is ambiguous, as "::1:443" could end in a port or in
    // another group, so it is rejected.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    port = address.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // "70000" fits an unsigned and is caught by the range test; a number too long for the type is
  // reported through ec, and trailing characters through the end position.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return fail("invalid port");
  }
  return HostPort{std::string(host), static_cast<uint16_t>(value)};
}

// Connects one socket to `ip`:`port`, waking when the context ends.
base::Result<TcpConnection> ConnectOne(const base::Context& ctx, const IpAddress& ip,
                                       uint16_t port) {
  // sockaddr_storage is large and aligned enough for either family, and zeroing it leaves the
  // fields not set below at 0, such as the IPv6 scope.
  sockaddr_storage storage{};
  socklen_t len = 0;
  if (ip.is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(ip.v4());
    len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(in6->sin6_addr.s6_addr, ip.v6().data(), 16);
    len = sizeof(sockaddr_in6);
  }
  // Non-blocking, so that connect returns at once and the wait can watch the context along with
  // the socket.
  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail("dial {}: socket: {}", ip.ToString(), std::strerror(errno));
  // Takes ownership right away; each error return below then closes the descriptor.
  TcpConnection conn(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect; any other error is final.
    if (errno != EINPROGRESS) {
      return base::Fail(base::kUnavailable, "dial {}:{}: {}", ip.ToString(), port,
                        std::strerror(errno));
    }
    base::ContextFd done(ctx);
    // The socket becomes writable when the attempt ends, in success or failure; the second
    // descriptor signals the end of the context.
    pollfd fds[2] = {{fd, POLLOUT, 0}, {done.fd(), POLLIN, 0}};
    while (true) {
      // There is no timeout here: how long an attempt may take is up to the context and the
      // system's own connect limit.
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail("dial {}: poll: {}", ip.ToString(), std::strerror(errno));
      break;
    }
    // The context is looked at first, so a cancelled call returns an error even if the connection
    // was completed at the same moment.
    if ((fds[1].revents & POLLIN) != 0 || ctx.Done()) {
      base::Result<> err = ctx.Err();
      if (!err) return std::unexpected(err.error());
      return base::Fail(base::kCancelled, "dial {}: cancelled", ip.ToString());
    }
    int so_error = 0;
    socklen_t so_len = sizeof(so_error);
    // Being writable does not mean being connected: the outcome of the attempt is held in
    // SO_ERROR, with 0 for success.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) so_error = errno;
    if (so_error != 0) {
      return base::Fail(base::kUnavailable, "dial {}:{}: {}", ip.ToString(), port,
                        std::strerror(so_error));
    }
  }
  int flags = ::fcntl(fd, F_GETFL);
  // The non-blocking flag served only the wait above; callers expect a blocking descriptor.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return conn;
}

}  // namespace

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  if (text.empty() || text.size() > 100 || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  if (text.find(':') != std::string_view::npos) {
    // inet_pton does not accept a zone, so "fe80::1%eth0" is cut to "fe80::1". Without a "%" the
    // whole text is kept.
    std::string plain(text.substr(0, text.find('%')));
    in6_addr addr{};
    if (::inet_pton(AF_INET6, plain.c_str(), &addr) != 1) return std::nullopt;
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), addr.s6_addr, 16);
    return V6(bytes);
  }
  if (std::optional<uint32_t> v4 = ParseV4Loose(text)) return V4(*v4);
  return std::nullopt;
}

IpAddress IpAddress::V4(uint32_t host_order) {
  IpAddress ip;
  ip.v4_ = true;
  ip.v4_value_ = host_order;
  return ip;
}

IpAddress IpAddress::V6(const std::array<uint8_t, 16>& bytes) {
  IpAddress ip;
  ip.v4_ = false;
  ip.v6_ = bytes;
  return ip;
}

std::optional<IpAddress> IpAddress::FromSockaddr(const sockaddr* addr, socklen_t len) {
  if (addr == nullptr) return std::nullopt;
  // The length is checked before the copy, so a short buffer is not read past its end. The memcpy
  // avoids relying on the alignment of the caller's pointer.
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    std::memcpy(&in, addr, sizeof(in));
    return V4(ntohl(in.sin_addr.s_addr));
  }
  if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, addr, sizeof(in6));
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, 16);
    return V6(bytes);
  }
  return std::nullopt;
}

std::string IpAddress::ToString() const {
  // INET6_ADDRSTRLEN is the larger of the two text sizes, so one buffer serves both families.
  char buf[INET6_ADDRSTRLEN] = {};
  if (v4_) {
    in_addr addr{htonl(v4_value_)};
    ::inet_ntop(AF_INET, &addr, buf, sizeof(buf));
  } else {
    in6_addr addr{};
    std::memcpy(addr.s6_addr, v6_.data(), 16);
    ::inet_ntop(AF_INET6, &addr, buf, sizeof(buf));
  }
  return buf;
}

bool BlockedIp(const IpAddress& ip) {
  // EmbeddedV4 has an answer for every IPv4 address, so the code below sees IPv6 addresses only.
  if (std::optional<uint32_t> v4 = EmbeddedV4(ip)) return BlockedV4(*v4);
  const std::array<uint8_t, 16>& b = ip.v6();
  // The mask keeps the top two bits of the second byte, which covers fe80 to febf.
  return (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) ||  // fe80::/10 link-local
         (b[0] & 0xfe) == 0xfc ||                    // fc00::/7 unique local
         b[0] == 0xff;                               // ff00::/8 multicast
}

bool BlockedIp(std::string_view text) {
  std::optional<IpAddress> ip = IpAddress::Parse(text);
  // Text that does not parse counts as blocked, host names included, so this suits callers that
  // already hold an address.
  return !ip || BlockedIp(*ip);
}

SystemResolver& SystemResolver::Get() {
  // Created on first use, which the language makes thread-safe, and not deleted, so it stays valid
  // for threads still running while the program exits.
  static SystemResolver* resolver = new SystemResolver();
  return *resolver;
}

base::Result<std::vector<IpAddress>> SystemResolver::LookupAll(const base::Context& ctx,
                                                               std::string_view host) {
  // A context that has already ended costs no thread.
  QUOREL_RETURN_IF_ERROR(ctx.Err());
  // getaddrinfo reads a C string and would look up only the part before the NUL, a different name
  // from the one asked for.
  if (host.find('\0') != std::string_view::npos) {
    return base::Fail(base::kInvalidArgument, "invalid host name");
  }
  // getaddrinfo cannot be interrupted, so it runs on a thread of its own that
  // outlives an abandoned wait; the shared state keeps its results alive.
  struct Lookup {
    // Guards the fields below once the worker is running.
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    int rc = 0;
    std::vector<IpAddress> addresses;
  };
  auto lookup = std::make_shared<Lookup>();
  // The name is copied into the thread, because the caller's text may be gone when an abandoned
  // lookup is still running.
  std::thread([lookup, name = std::string(host)] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may list the same address once for each type it supports.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
    std::vector<IpAddress> found;
    if (rc == 0) {
      for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        std::optional<IpAddress> ip = IpAddress::FromSockaddr(ai->ai_addr, ai->ai_addrlen);
        // Drops duplicates while keeping the resolver's order, which is the order SafeDial tries.
        if (ip && std::find(found.begin(), found.end(), *ip) == found.end()) found.push_back(*ip);
      }
      ::freeaddrinfo(list);
    }
    // Taken only after getaddrinfo has returned, so the caller can wait, and give up waiting,
    // during the slow part.
    std::lock_guard lock(lookup->mu);
    lookup->rc = rc;
    lookup->addresses = std::move(found);
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();

  std::unique_lock lock(lookup->mu);
  // The predicate covers a lookup that finishes before the wait begins, whose notification nobody
  // would hear.
  if (!ctx.Wait(lookup->cv, lock, [&] { return lookup->done; })) {
    QUOREL_RETURN_IF_ERROR(ctx.Err());
  }
  // The code is one of getaddrinfo's own, not an errno value. An unknown name is reported as not
  // found, other failures as unavailable.
  if (lookup->rc != 0) {
    return base::Fail(lookup->rc == EAI_NONAME ? base::kNotFound : base::kUnavailable,
                      "lookup {}: {}", host, ::gai_strerror(lookup->rc));
  }
  return std::move(lookup->addresses);
}

base::Result<std::string> ValidateURL(const base::Context& ctx, std::string_view url,
                                      HostResolver& resolver) {
  std::unique_ptr<CURLU, UrlCloser> parsed(curl_url());
  if (!parsed) return base::Fail(base::kInternal, "invalid URL: out of memory");
  // curl would read the text only up to the NUL, so the rest would go unchecked.
  if (url.find('\0') != std::string_view::npos) {
    return base::Fail(base::kInvalidArgument, "invalid URL: NUL byte in URL");
  }
  CURLUcode rc =
      curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return base::Fail(base::kInvalidArgument, "invalid URL: {}", curl_url_strerror(rc));
  }
  std::string scheme = base::ToLowerAscii(UrlPart(parsed.get(), CURLUPART_SCHEME).value_or(""));
  if (scheme != "http" && scheme != "https") {
    return base::Fail(base::kInvalidArgument, "scheme {} not allowed — only http/https",
                      base::Quote(scheme));
  }
  QUOREL_ASSIGN_OR_RETURN(std::optional<std::string> ascii, AsciiHost(parsed.get()));
  // curl reports an IPv6 host with its brackets, while the address parser wants it without.
  std::string host(StripBrackets(ascii.value_or("")));
  if (host.empty()) return base::Fail(base::kInvalidArgument, "URL has no host");
  QUOREL_RETURN_IF_ERROR(CheckHost(ctx, host, resolver));
  // Written back with the ASCII host: a later hop or program resolves the
  // very name that was checked.
  std::optional<std::string> normal = UrlPart(parsed.get(), CURLUPART_URL);
  if (!normal) return base::Fail(base::kInvalidArgument, "invalid URL: cannot be written back");
  // curl looks for an address literal before it decodes a percent-encoded
  // host, and again when it reads the written-back text: "http://%30.1/" is
  // checked above as the name "0.1", but "http://0.1/" is the address
  // 0.0.0.1. The host that counts is the one of the text returned.
  std::unique_ptr<CURLU, UrlCloser> reread(curl_url());
  if (!reread || curl_url_set(reread.get(), CURLUPART_URL, normal->c_str(),
                              CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return base::Fail(base::kInvalidArgument, "invalid URL: cannot be read back");
  }
  std::string reread_host(StripBrackets(UrlPart(reread.get(), CURLUPART_HOST).value_or("")));
  if (reread_host != host) {
    if (reread_host.empty()) return base::Fail(base::kInvalidArgument, "URL has no host");
    QUOREL_RETURN_IF_ERROR(CheckHost(ctx, reread_host, resolver));
  }
  return std::move(*normal);
}

base::Result<> ValidateHost(const base::Context& ctx, std::string_view host,
                            HostResolver& resolver) {
  // White space goes first, as it would otherwise hide the brackets: " [::1] " becomes "::1".
  std::string_view bare = StripBrackets(base::TrimSpace(host));
  if (bare.empty()) return base::Fail(base::kInvalidArgument, "host is empty");
  if (!HasNonAscii(bare)) return CheckHost(ctx, bare, resolver);
  // Must come before the conversion, which reads a C string and would convert only the part before
  // the NUL.
  if (bare.find('\0') != std::string_view::npos) {
    return base::Fail(base::kInvalidArgument, "invalid host {}", base::Quote(bare));
  }
  QUOREL_ASSIGN_OR_RETURN(std::string ascii, ToAsciiHost(bare));
  return CheckHost(ctx, ascii, resolver);
}

base::Result<> CheckDialAddress(const base::Context& ctx, const IpAddress& ip) {
  // No lookup takes place: the verdict is about the very address the socket will use, by the same
  // rule as the earlier checks.
  if (Refused(ctx, ip)) {
    return base::Fail(base::kPermissionDenied, "ssrf dial to {} blocked ({})", ip.ToString(),
                      kBlockedClasses);
  }
  return base::Ok();
}

base::Result<std::vector<IpAddress>> ResolveDialAddresses(const base::Context& ctx,
                                                          std::string_view host,
                                                          HostResolver& resolver) {
  // Follows the steps of CheckHost but returns the addresses, so that the caller connects to what
  // was checked without a second lookup.
  std::string_view bare = StripBrackets(host);
  if (std::optional<IpAddress> literal = LiteralHost(bare)) {
    if (Refused(ctx, *literal)) {
      return base::Fail(base::kPermissionDenied, "ssrf dial to {} blocked ({})", bare,
                        kBlockedClasses);
    }
    return std::vector<IpAddress>{*literal};
  }
  base::Result<std::vector<IpAddress>> addresses = resolver.LookupAll(ctx, bare);
  if (!addresses) {
    return base::Error::WithCause(
        fmt::format("ssrf dial resolve {}: {}", bare, addresses.error().What()), addresses.error());
  }
  if (addresses->empty()) return base::Fail("ssrf dial resolve {}: no addresses", bare);
  // A refused address fails the whole name and is not just left out of the list.
  for (const IpAddress& ip : *addresses) {
    if (Refused(ctx, ip)) {
      return base::Fail(base::kPermissionDenied, "ssrf dial to {} blocked (resolves to {})", bare,
                        ip.ToString());
    }
  }
  return addresses;
}

TcpConnection::~TcpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
  // Without this test a self-assignment would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // Release leaves -1 in the source, so one object at a time owns the descriptor and its
    // destructor closes nothing.
    fd_ = other.Release();
  }
  return *this;
}

int TcpConnection::Release() { return std::exchange(fd_, -1); }

base::Result<TcpConnection> SafeDial(const base::Context& ctx, std::string_view address,
                                     HostResolver& resolver) {
  QUOREL_ASSIGN_OR_RETURN(HostPort target, SplitHostPort(address));
  QUOREL_ASSIGN_OR_RETURN(std::vector<IpAddress> addresses,
                          ResolveDialAddresses(ctx, target.host, resolver));
  // A starting value only: ResolveDialAddresses returns at least one address on success, so a
  // failed attempt replaces it.
  base::Error last = base::MakeError(base::kUnavailable, "ssrf dial: no address to try");
  for (const IpAddress& ip : addresses) {
    // Checked before each attempt, so that a context that ends during one address does not lead on
    // to the next.
    QUOREL_RETURN_IF_ERROR(ctx.Err());
    base::Result<TcpConnection> conn = ConnectOne(ctx, ip, target.port);
    if (conn) return conn;
    last = conn.error();
  }
  return last;
}

base::Result<> CheckRedirect(const base::Context& ctx, int requests_made, std::string_view url,
                             HostResolver& resolver) {
  // The count includes the first request: with 9 made the redirect may go on, with 10 it stops.
  // Testing this first saves a lookup for a chain that ends anyway.
  if (requests_made >= kMaxRedirects) return base::Fail("stopped after 10 redirects");
  base::Result<std::string> checked = ValidateURL(ctx, url, resolver);
  if (!checked) {
    return base::Error::WithCause("redirect blocked: " + checked.error().What(), checked.error());
  }
  return base::Ok();
}

base::Result<PinnedDial> PinDialTarget(const base::Context& ctx, std::string_view url,
                                       HostResolver& resolver) {
  std::unique_ptr<CURLU, UrlCloser> parsed(curl_url());
  if (!parsed ||
      curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return base::Fail(base::kInvalidArgument, "invalid URL {}", base::Quote(url));
  }
  PinnedDial dial;
  dial.scheme = UrlPart(parsed.get(), CURLUPART_SCHEME).value_or("");
  QUOREL_ASSIGN_OR_RETURN(std::optional<std::string> ascii, AsciiHost(parsed.get()));
  dial.host = ascii.value_or("");
  // With the flag curl fills in the scheme's port when the URL has none, for example "443" for
  // https.
  dial.port = UrlPart(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  if (dial.host.size() >= 2 && dial.host.front() == '[' && dial.host.back() == ']') {
    dial.host = dial.host.substr(1, dial.host.size() - 2);
  }
  QUOREL_ASSIGN_OR_RETURN(dial.addresses, ResolveDialAddresses(ctx, dial.host, resolver));
  // An address literal needs no name lookup in curl, so there is nothing to pin and the entry
  // stays empty.
  if (LiteralHost(dial.host)) return dial;
  dial.resolve_entry = dial.host + ":" + dial.port + ":";
  for (size_t i = 0; i < dial.addresses.size(); ++i) {
    if (i > 0) dial.resolve_entry += ",";
    const IpAddress& ip = dial.addresses[i];
    // The brackets keep the colons of an IPv6 address apart from those that separate the fields.
    dial.resolve_entry += ip.is_v4() ? ip.ToString() : "[" + ip.ToString() + "]";
  }
  return dial;
}

}  // namespace quorel::tools
