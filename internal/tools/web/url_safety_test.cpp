/*
 * Runs the address rules from plain text up to real sockets: first literal addresses, then URLs,
 * bare hosts and redirects, then pinned and direct dials. ValidateUrlTest fills a FakeResolver
 * with fixed answers in SetUp, so its names need no network, and a test can add further names
 * before it calls the code. The context passed to each call carries the loopback switch and
 * cancellation, which is why some tests derive a second context and leave ctx_ strict. Most
 * refusals are compared as full text, so a change of wording in the checks breaks these tests too.
 */
#include "internal/tools/web/url_safety.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/tools/testing/allow_loopback.h"
#include "internal/tools/testing/fake_resolver.h"

namespace quorel::tools {
namespace {

using testing::AllowLoopbackForTest;
using testing::FakeResolver;

TEST(BlockedIpTest, Table) {
  struct Case {
    std::string_view ip;
    bool blocked;
  };
  const Case kCases[] = {
      // IPv4 classes.
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"10.0.0.5", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"172.15.255.255", false},
      {"192.168.1.1", true},
      {"192.169.1.1", false},
      {"169.254.169.254", true},
      {"224.0.0.1", true},
      {"239.255.255.250", true},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.63.255.255", false},
      {"100.128.0.0", false},
      {"8.8.8.8", false},
      {"93.184.216.34", false},
      {"255.255.255.255", false},
      // Numeric forms that resolvers read as IPv4.
      {"127.1", true},
      {"0x7f.1", true},
      {"0x7f000001", true},
      {"2130706433", true},
      {"017700000001", true},
      {"10.1", true},
      {"134744072", false},  // 8.8.8.8
      // IPv6 classes.
      {"::1", true},
      {"::", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"ff02::1", true},
      {"ff0e::1", true},
      {"2606:4700:4700::1111", false},
      {"2001:db8::1", false},
      // IPv6 forms carrying an IPv4 address.
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::127.0.0.1", true},
      {"::8.8.8.8", false},
      {"64:ff9b::10.0.0.1", true},
      {"64:ff9b::7f00:1", true},
      {"64:ff9b::808:808", false},
      {"2002:c0a8:0101::1", true},   // 6to4 of 192.168.1.1
      {"2002:7f00:0001::", true},    // 6to4 of 127.0.0.1
      {"2002:0808:0808::1", false},  // 6to4 of 8.8.8.8
      {"fe80::1%eth0", true},
      // Not addresses.
      {"", true},
      {"example.com", true},
      {"1.2.3.4.5", true},
      {"256.1.1.1", true},
      {"1..2", true},
      {"::g", true},
  };
  for (const Case& c : kCases) {
    // Adds the row's address to a failure message, since all rows share one assertion.
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(BlockedIp(c.ip), c.blocked);
  }
}

// Different spellings of one address must print alike, because the error texts quote this form.
// Hex digits become lower case, a run of zero groups shrinks to "::", and an IPv4-mapped address
// keeps its dotted tail.
TEST(IpAddressTest, ParsesAndPrints) {
  EXPECT_EQ(IpAddress::Parse("0x7f.1")->ToString(), "127.0.0.1");
  EXPECT_EQ(IpAddress::Parse("::FFFF:10.0.0.1")->ToString(), "::ffff:10.0.0.1");
  EXPECT_EQ(IpAddress::Parse("2606:4700:4700:0:0:0:0:1111")->ToString(), "2606:4700:4700::1111");
  // Parse does no lookup: a name gives no value, even one as familiar as localhost.
  EXPECT_FALSE(IpAddress::Parse("localhost").has_value());
  // 4294967296 is 2^32, one more than an IPv4 address can hold; it must be rejected and not wrap
  // round to 0.0.0.0.
  EXPECT_FALSE(IpAddress::Parse("4294967296").has_value());
}

// Shared names for the tests below. The mixed names list a public address first, so a check that
// looked at the first answer alone would let them through.
class ValidateUrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver_.Answer("public.test", {"93.184.216.34", "2606:2800:220:1::1"});
    resolver_.Answer("private.test", {"10.0.0.5"});
    resolver_.Answer("mixed.test", {"93.184.216.34", "192.168.1.10"});
    resolver_.Answer("mixed6.test", {"2606:2800:220:1::1", "::ffff:127.0.0.1"});
    resolver_.Answer("local.test", {"127.0.0.1"});
    // A known name with an empty answer. It differs from a name that was not registered, such as
    // unknown.test, for which the lookup itself fails; the two give different error texts.
    resolver_.Answer("none.test", {});
  }
  FakeResolver resolver_;
  // A background context has neither the loopback switch nor a cancellation, so checks made with
  // it are strict.
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ValidateUrlTest, Table) {
  struct Case {
    std::string_view url;
    // Left empty when the row fixes only whether the URL is accepted, not the text.
    std::string_view want;  // the normal form, or the error's text
    bool ok;
  };
  const Case kCases[] = {
      {"https://public.test/a?b=1#c", "https://public.test/a?b=1#c", true},
      {"HTTP://public.test", "http://public.test/", true},
      {"http://8.8.8.8:8080/x", "http://8.8.8.8:8080/x", true},
      {"http://[2606:4700::1111]/", "http://[2606:4700::1111]/", true},
      {"ftp://public.test/file", "scheme \"ftp\" not allowed — only http/https", false},
      {"file:///etc/passwd", "scheme \"file\" not allowed — only http/https", false},
      {"http://[::1]/", "address ::1 is blocked (private/loopback/link-local)", false},
      {"http://127.0.0.1:8080/", "address 127.0.0.1 is blocked (private/loopback/link-local)",
       false},
      {"http://169.254.169.254/latest/meta-data/",
       "address 169.254.169.254 is blocked (private/loopback/link-local)", false},
      {"http://[::ffff:10.0.0.1]/", "", false},
      {"http://[64:ff9b::a00:1]/", "", false},
      {"http://[2002:c0a8:101::1]/", "", false},
      {"http://100.64.1.1/", "", false},
      {"http://0.0.0.0:80/", "", false},
      {"http://0x7f.1/", "", false},
      {"http://2130706433/", "", false},
      {"http://[fe80::1%25eth0]/", "", false},
      {"http://private.test/",
       "address private.test resolves to blocked IP 10.0.0.5 (private/loopback/link-local)", false},
      {"http://mixed.test/",
       "address mixed.test resolves to blocked IP 192.168.1.10 (private/loopback/link-local)",
       false},
      {"http://mixed6.test/",
       "address mixed6.test resolves to blocked IP ::ffff:127.0.0.1 (private/loopback/link-local)",
       false},
      {"http://none.test/", "resolve none.test: no addresses", false},
      {"http://unknown.test/", "resolve unknown.test: lookup unknown.test: no such host", false},
      {"not a url", "", false},
      {"", "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    base::Result<std::string> got = ValidateURL(ctx_, c.url, resolver_);
    // Must stop the test on a mismatch: the comparison below reads the value or the error
    // according to c.ok, and that is valid only when the result really is of that kind.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().What());
    if (c.want.empty()) continue;
    EXPECT_EQ(c.ok ? *got : got.error().What(), c.want);
  }
}

// Covers a missing scheme, a space in the host and an empty scheme. Only the prefix is compared,
// which leaves the detail after it free to change.
TEST_F(ValidateUrlTest, InvalidUrlsSayInvalid) {
  for (std::string_view url : {"not a url", "http://exa mple.com/", "://x"}) {
    SCOPED_TRACE(url);
    base::Result<std::string> got = ValidateURL(ctx_, url, resolver_);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().What().starts_with("invalid URL: ")) << got.error().What();
  }
}

// The switch lifts the refusal for loopback alone, both for literals and for a name that resolves
// there. Private ranges stay refused under the same context, so a test that uses the switch still
// exercises the other rules.
TEST_F(ValidateUrlTest, TestSwitchAllowsLoopbackOnly) {
  // Gives a derived context and leaves ctx_ as it was; the last check of this test relies on that.
  base::Context ctx = AllowLoopbackForTest(ctx_);
  EXPECT_TRUE(ValidateURL(ctx, "http://127.0.0.1:9/", resolver_).has_value());
  EXPECT_TRUE(ValidateURL(ctx, "http://[::1]:9/", resolver_).has_value());
  EXPECT_TRUE(ValidateURL(ctx, "http://local.test/", resolver_).has_value());
  EXPECT_FALSE(ValidateURL(ctx, "http://private.test/", resolver_).has_value());
  EXPECT_FALSE(ValidateURL(ctx, "http://192.168.0.1/", resolver_).has_value());
  // Without it, loopback is refused.
  EXPECT_FALSE(ValidateURL(ctx_, "http://local.test/", resolver_).has_value());
}

// A bare host may come with spaces around it and brackets about an IPv6 address. Both are removed
// before the check, so " [fe80::1] " is reported as fe80::1, and "[]" counts as empty just like a
// blank string.
TEST_F(ValidateUrlTest, ValidateHost) {
  struct Case {
    std::string_view host;
    std::string_view error;  // empty: accepted
  };
  const Case kCases[] = {
      {"public.test", ""},
      {" 8.8.8.8 ", ""},
      {"[2606:4700::1111]", ""},
      {" [fe80::1] ", "address fe80::1 is blocked (private/loopback/link-local)"},
      {"10.0.0.1", "address 10.0.0.1 is blocked (private/loopback/link-local)"},
      {"private.test",
       "address private.test resolves to blocked IP 10.0.0.5 (private/loopback/link-local)"},
      {"", "host is empty"},
      {"  ", "host is empty"},
      {"[]", "host is empty"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.host);
    base::Result<> got = ValidateHost(ctx_, c.host, resolver_);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().What();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().What(), c.error);
    }
  }
}

TEST_F(ValidateUrlTest, InternationalHostsAreCheckedInTheirAsciiForm) {
  // Resolution and curl use the punycode name: that is the one to check, to
  // pin, and to hand on. A resolver that answers the UTF-8 spelling with a
  // public address changes nothing.
  resolver_.Answer("bücher.test", {"93.184.216.34"});
  resolver_.Answer("xn--bcher-kva.test", {"10.0.0.5"});
  // Registered in ASCII form only, so the acceptance of bücher.example further down also proves
  // which spelling was looked up.
  resolver_.Answer("xn--bcher-kva.example", {"93.184.216.34"});
  base::Result<std::string> rebinding = ValidateURL(ctx_, "http://bücher.test/a", resolver_);
  ASSERT_FALSE(rebinding.has_value());
  EXPECT_EQ(rebinding.error().What(),
            "address xn--bcher-kva.test resolves to blocked IP 10.0.0.5 "
            "(private/loopback/link-local)");
  base::Result<> host = ValidateHost(ctx_, "bücher.test", resolver_);
  ASSERT_FALSE(host.has_value());
  EXPECT_NE(host.error().What().find("xn--bcher-kva.test"), std::string::npos);

  base::Result<std::string> fine = ValidateURL(ctx_, "https://bücher.example/ö?q=ü", resolver_);
  ASSERT_TRUE(fine.has_value()) << fine.error().What();
  // Only the start is compared: the host is what matters here, and the form of the non-ASCII path
  // and query is left open.
  EXPECT_TRUE(fine->starts_with("https://xn--bcher-kva.example/")) << *fine;
  base::Result<PinnedDial> pinned = PinDialTarget(ctx_, "https://bücher.example/", resolver_);
  ASSERT_TRUE(pinned.has_value()) << pinned.error().What();
  EXPECT_EQ(pinned->host, "xn--bcher-kva.example");
  // The entry has the host:port:address shape that curl's --resolve option takes. The URL names no
  // port, so 443 comes from https. The host part must equal the name curl will look for, otherwise
  // curl would ignore the entry and resolve the name itself.
  EXPECT_EQ(pinned->resolve_entry, "xn--bcher-kva.example:443:93.184.216.34");
}

TEST_F(ValidateUrlTest, HostsThatCurlTakesForNamesAreResolvedAndPinned) {
  // Numeric-looking hosts that curl does not read as an address: curl would
  // resolve them itself, so they are resolved here and the answer pinned.
  resolver_.Answer("1.0x", {"10.0.0.5"});
  resolver_.Answer("1.2.3.0x", {"93.184.216.34"});
  // Without its final dot this would be a public literal. With the dot it is looked up as a name,
  // and the loopback answer decides.
  resolver_.Answer("8.8.8.8.", {"127.0.0.1"});
  struct Case {
    std::string_view url;
    std::string_view error;  // empty: accepted
  };
  const Case kCases[] = {
      {"http://1.0x/", "address 1.0x resolves to blocked IP 10.0.0.5 (private/loopback/link-local)"},
      {"http://1.2.3.0x/", ""},
      {"http://8.8.8.8./", "address 8.8.8.8. resolves to blocked IP 127.0.0.1 (private/loopback/link-local)"},
      {"http://0x1.0xq/", "resolve 0x1.0xq: lookup 0x1.0xq: no such host"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    base::Result<std::string> got = ValidateURL(ctx_, c.url, resolver_);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().What();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().What(), c.error);
    }
  }
  // Counted as a difference, because the loop above has already made lookups with the same
  // resolver.
  const int before = resolver_.lookups();
  base::Result<PinnedDial> pinned = PinDialTarget(ctx_, "http://1.2.3.0x/", resolver_);
  ASSERT_TRUE(pinned.has_value()) << pinned.error().What();
  // The lookup that is checked must also be the one that is pinned. A second lookup could return
  // another address, which would then be pinned without a check.
  EXPECT_EQ(resolver_.lookups(), before + 1);
  EXPECT_EQ(pinned->resolve_entry, "1.2.3.0x:80:93.184.216.34");
  // Pinning applies the same refusal as validation, so a caller gets no entry for a name that
  // leads to a private address.
  EXPECT_FALSE(PinDialTarget(ctx_, "http://1.0x/", resolver_).has_value());

  // The numeric forms curl does read as an address are judged as addresses.
  for (std::string_view url : {"http://0x7f.1/", "http://2130706433/", "http://0177.0.0.1/"}) {
    SCOPED_TRACE(url);
    base::Result<std::string> got = ValidateURL(ctx_, url, resolver_);
    ASSERT_FALSE(got.has_value());
    // The message shows the parsed address, not the spelling in the URL, so all three forms give
    // the same text. In the last one, 0177 is octal for 127.
    EXPECT_EQ(got.error().What(), "address 127.0.0.1 is blocked (private/loopback/link-local)");
  }
}

TEST_F(ValidateUrlTest, PercentEncodedHostIsCheckedAsTheReturnedUrlReads) {
  // curl reads "%30.1" as the name "0.1", and the written-back "http://0.1/"
  // as the address 0.0.0.1: the address is what gets fetched.
  resolver_.Answer("0.1", {"93.184.216.34"});
  // "%30" is the character 0, so the host reads "0.1", and as an address that is 0.0.0.1. The
  // public answer registered above would make the URL pass if the host were judged as a name.
  base::Result<std::string> got = ValidateURL(ctx_, "http://%30.1/", resolver_);
  ASSERT_FALSE(got.has_value()) << *got;
  EXPECT_EQ(got.error().What(), "address 0.0.0.1 is blocked (private/loopback/link-local)");

  // "%31%32%37" decodes to "127", which gives a plain loopback literal.
  got = ValidateURL(ctx_, "http://%31%32%37.0.0.1/", resolver_);
  ASSERT_FALSE(got.has_value()) << *got;
  EXPECT_EQ(got.error().What(), "address 127.0.0.1 is blocked (private/loopback/link-local)");

  // "%70" is the letter p. The returned URL holds the decoded host, so whoever fetches it uses the
  // same name that was checked.
  got = ValidateURL(ctx_, "http://%70ublic.test/a", resolver_);
  ASSERT_TRUE(got.has_value()) << got.error().What();
  EXPECT_EQ(*got, "http://public.test/a");
}

// The count passed in includes the redirect being judged: 1 to 9 are allowed and 10 is refused.
// The target is an acceptable one throughout the count checks, so the tenth fails because of the
// count alone.
TEST_F(ValidateUrlTest, RedirectRule) {
  for (int made = 1; made < 10; ++made) {
    EXPECT_TRUE(CheckRedirect(ctx_, made, "https://public.test/next", resolver_).has_value());
  }
  base::Result<> tenth = CheckRedirect(ctx_, 10, "https://public.test/next", resolver_);
  ASSERT_FALSE(tenth.has_value());
  EXPECT_EQ(tenth.error().What(), "stopped after 10 redirects");
  // Well below the limit, so here the refusal comes from the target. The usual address error is
  // kept whole behind its own prefix.
  base::Result<> blocked = CheckRedirect(ctx_, 1, "http://private.test/", resolver_);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().What(),
            "redirect blocked: address private.test resolves to blocked IP 10.0.0.5 "
            "(private/loopback/link-local)");
}

TEST_F(ValidateUrlTest, CancelledContextRefusesNames) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // Cancelled before the call. The same URL host is accepted under ctx_, so the failure can only
  // come from the context.
  cancel();
  base::Result<std::string> got = ValidateURL(ctx, "http://public.test/", resolver_);
  ASSERT_FALSE(got.has_value());
  // Compares the kind of error, not the text, so callers can tell a cancellation from a refused
  // address.
  EXPECT_TRUE(got.error().Is(base::kCancelled)) << got.error().What();
}

// A listening socket on 127.0.0.1 with an ephemeral port.
class Listener {
 public:
  // The port is left at zero by the braces, which asks the kernel for a free one, and getsockname
  // then reads back which it chose. No accept call is needed: once the socket listens, the kernel
  // completes connections into the backlog, so a dial succeeds without a server thread.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 4);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

// SafeDial takes "host:port", resolves the host and judges the answers before it opens a
// connection. The refusals come first, under the strict context, although a listener is ready on
// the port.
TEST_F(ValidateUrlTest, SafeDialChecksEveryAddressBeforeConnecting) {
  Listener listener;
  std::string port = std::to_string(listener.port());

  base::Result<TcpConnection> refused = SafeDial(ctx_, "127.0.0.1:" + port, resolver_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().What(), "ssrf dial to 127.0.0.1 blocked (private/loopback/link-local)");

  // One blocked address refuses the whole name, even though a public one stands before it in the
  // answer.
  refused = SafeDial(ctx_, "mixed.test:" + port, resolver_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().What(), "ssrf dial to mixed.test blocked (resolves to 192.168.1.10)");

  refused = SafeDial(ctx_, "unknown.test:" + port, resolver_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().What(),
            "ssrf dial resolve unknown.test: lookup unknown.test: no such host");

  // There is no default port at this level, since no scheme is known; a missing one is an error.
  refused = SafeDial(ctx_, "public.test", resolver_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().What(), "ssrf dial: address public.test: missing port in address");

  // With loopback allowed for the test, the checked address is connected to
  // and the name is resolved once.
  base::Context ctx = AllowLoopbackForTest(ctx_);
  int before = resolver_.lookups();
  base::Result<TcpConnection> conn = SafeDial(ctx, "local.test:" + port, resolver_);
  ASSERT_TRUE(conn.has_value()) << conn.error().What();
  EXPECT_GE(conn->fd(), 0);
  // Exactly one lookup: the connection goes to an address from the answer that was checked, not to
  // the result of a new lookup.
  EXPECT_EQ(resolver_.lookups(), before + 1);
  conn = SafeDial(ctx, "127.0.0.1:" + port, resolver_);
  ASSERT_TRUE(conn.has_value()) << conn.error().What();
}

// Here the input is a binary socket address, so the rule can be applied to the very address a
// connection is about to use, whatever name led to it.
TEST(CheckDialAddressTest, ChecksTheSocketAddress) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(0x0A000001);  // 10.0.0.1
  std::optional<IpAddress> ip =
      IpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&in), sizeof(in));
  ASSERT_TRUE(ip.has_value());
  base::Result<> got = CheckDialAddress(base::Context::Background(), *ip);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().What(), "ssrf dial to 10.0.0.1 blocked (private/loopback/link-local)");

  // The remaining bytes are zero, so these three assignments spell 2606::1, which is public and
  // passes.
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_addr.s6_addr[0] = 0x26;
  in6.sin6_addr.s6_addr[1] = 0x06;
  in6.sin6_addr.s6_addr[15] = 1;
  ip = IpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&in6), sizeof(in6));
  ASSERT_TRUE(ip.has_value());
  EXPECT_TRUE(CheckDialAddress(base::Context::Background(), *ip).has_value());
  // Four bytes are too few for an IPv6 socket address. The stated length has to be respected, and
  // the result is no value.
  EXPECT_FALSE(IpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&in6), 4).has_value());
}

TEST(SystemResolverTest, ResolvesLocalhostAndRefusesIt) {
  // localhost comes from /etc/hosts; no network is used.
  base::Result<std::vector<IpAddress>> got =
      SystemResolver::Get().LookupAll(base::Context::Background(), "localhost");
  ASSERT_TRUE(got.has_value()) << got.error().What();
  ASSERT_FALSE(got->empty());
  base::Result<> host = ValidateHost(base::Context::Background(), "localhost");
  ASSERT_FALSE(host.has_value());
  EXPECT_TRUE(host.error().What().starts_with("address localhost resolves to blocked IP "))
      << host.error().What();
}

}  // namespace
}  // namespace quorel::tools
