/*
 * Tests the rules that decide whether a relay address may be dialled: host normalising, the
 * environment allowlist, the scheme rule, the check of resolved addresses, and the HTTP base
 * derived from a WebSocket URL. Names are resolved by in-memory resolvers handed to the checks, so
 * the outcome does not hang on real DNS, and the lookup count shows when a check asked for an
 * address. Tests that depend on the allowlist set TEAMCHAT_RELAY_HOSTS for their own scope. Longer
 * errors are mostly compared by their beginning.
 */
#include "internal/relay/address_guard.h"

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/scoped_env_var.h"

namespace quorel::relay {
namespace {

using base::testing::ScopedEnvVar;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

using Table = std::map<std::string, std::vector<std::string>>;

// Answers from a table and counts the lookups.
class TableResolver final : public tools::HostResolver {
 public:
  explicit TableResolver(std::map<std::string, std::vector<std::string>> table)
      : table_(std::move(table)) {}
  base::Result<std::vector<tools::IpAddress>> LookupAll(const base::Context&,
                                                        std::string_view host) override {
    // Counted before the table is searched, so a lookup of an unknown host counts too.
    ++lookups;
    // Keys match byte for byte: a host that arrives as "Relay.LAN" would miss the key "relay.lan",
    // so callers have to normalise it first.
    auto it = table_.find(std::string(host));
    if (it == table_.end()) return base::Fail(base::kNotFound, "no such host");
    std::vector<tools::IpAddress> out;
    // The parse result is dereferenced unchecked, so the table must hold valid address literals
    // and not names.
    for (const auto& a : it->second) out.push_back(*tools::IpAddress::Parse(a));
    return out;
  }
  std::atomic<int> lookups{0};

 private:
  std::map<std::string, std::vector<std::string>> table_;
};

base::Context Ctx() { return base::Context::Background(); }

TEST(RelayAllowlistTest, ParsesAndNormalisesEntries) {
  struct Case {
    std::optional<std::string_view> value;
    std::set<std::string> want;
  };
  // Entries are split at commas, trimmed, lower-cased and stripped of brackets, and empty ones are
  // dropped. In the fourth row " Relay.LAN " becomes "relay.lan", "[::1]" becomes "::1", and the
  // trailing comma adds nothing.
  const Case cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {" , ,  ", {}},
      {" Relay.LAN , [::1],10.0.0.7 ,", {"relay.lan", "::1", "10.0.0.7"}},
      {"[[fe80::1]]", {"fe80::1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // Set inside the loop so that each row is read with its own value; nullopt stands for an unset
    // variable.
    ScopedEnvVar env("TEAMCHAT_RELAY_HOSTS", c.value);
    EXPECT_EQ(RelayAllowlist(), c.want);
  }
  // The host asked about is normalised like the entries, so spaces and case do not matter, and an
  // empty host matches nothing.
  ScopedEnvVar env("TEAMCHAT_RELAY_HOSTS", "relay.lan");
  EXPECT_TRUE(HostAllowlisted(" RELAY.lan "));
  EXPECT_FALSE(HostAllowlisted("other.lan"));
  EXPECT_FALSE(HostAllowlisted(""));
}

TEST(RelayAddressGuardTest, LoopbackHosts) {
  for (const char* h : {"localhost", "LOCALHOST", "127.0.0.1", "127.9.8.7", "[::1]", "::1",
                        "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  // "localhost" has to match as a whole name: "localhost.example" is an ordinary host that could
  // resolve to any address.
  for (const char* h : {"", "example.com", "10.0.0.1", "::2", "localhost.example"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

TEST(RelayAddressGuardTest, SchemeRule) {
  ScopedEnvVar env("TEAMCHAT_RELAY_HOSTS", "relay.lan");
  struct Case {
    std::string_view url;
    std::string_view error;  // empty: passes
  };
  // A URL without "://" is reported with an empty scheme. The unclosed bracket in the last row
  // fails in parsing, and only the fixed beginning of that error is compared.
  const Case cases[] = {
      {"wss://relay.example:9090/ws", ""},
      {"  wss://relay.example/ws  ", ""},
      {"ws://localhost:9090/ws", ""},
      {"ws://127.0.0.1:9090/ws", ""},
      {"ws://[::1]:9090/ws", ""},
      {"ws://relay.lan:9090/ws", ""},
      {"ws://relay.example:9090/ws",
       "teamchat: открытый канал ws:// к \"relay.example\" запрещён — метаданные и состав "
       "комнаты читались бы по пути; нужен wss:// (TLS). Свой relay в локальной сети добавьте в "
       "TEAMCHAT_RELAY_HOSTS"},
      {"https://relay.example/ws", "teamchat: схема \"https\" не поддерживается — нужен ws:// или wss://"},
      {"relay.example/ws", "teamchat: схема \"\" не поддерживается — нужен ws:// или wss://"},
      {"ws://[::1/ws", "teamchat: неверный адрес relay: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = CheckRelayScheme(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().What();
    } else {
      // A fatal check, because error() may be asked only of a result that failed.
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().What(), ::testing::StartsWith(std::string(c.error)));
    }
  }
}

// Runs the scheme rule and the address check together. A listed host passes even with a private
// address, whereas an unlisted one needs public addresses.
TEST(RelayAddressGuardTest, FullCheck) {
  ScopedEnvVar env("TEAMCHAT_RELAY_HOSTS", "relay.lan, 192.168.1.20");
  TableResolver dns({{"relay.example", {"203.0.113.7"}},
                     {"mixed.example", {"203.0.113.8", "10.0.0.5"}},
                     {"localhost", {"127.0.0.1"}},
                     {"relay.lan", {"192.168.1.10"}}});
  struct Case {
    std::string_view url;
    std::string_view error;  // empty: passes
  };
  const Case cases[] = {
      {"wss://relay.example:9090/ws", ""},
      {"WSS://relay.example/ws", ""},
      {"ws://relay.lan:9090/ws", ""},
      {"ws://192.168.1.20:9090/ws", ""},
      {"wss://mixed.example/ws",
       "teamchat: хост relay \"mixed.example\" запрещён: он ведёт на 10.0.0.5 — адрес этого "
       "компьютера, частной или локальной сети"},
      {"ws://localhost:9090/ws",
       "teamchat: хост relay \"localhost\" запрещён: он ведёт на 127.0.0.1 — адрес этого "
       "компьютера, частной или локальной сети"},
      {"wss://127.0.0.1:9090/ws",
       "teamchat: хост relay \"127.0.0.1\" запрещён: это адрес этого компьютера, частной или "
       "локальной сети"},
      {"wss://[fd00::1]/ws", "teamchat: хост relay \"fd00::1\" запрещён: это адрес"},
      {"wss://unknown.example/ws", "teamchat: хост relay \"unknown.example\" не найден"},
      {"ws://relay.example/ws", "teamchat: открытый канал ws:// к \"relay.example\" запрещён"},
      {"ftp://relay.example/ws", "teamchat: схема \"ftp\" не поддерживается"},
      {"wss://:9090/ws", "teamchat: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = ValidateRelayURL(Ctx(), c.url, dns);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().What();
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().What(), ::testing::StartsWith(std::string(c.error)));
      // Bad schemes, unknown hosts and unparsable URLs carry the same code as private addresses,
      // so a caller can tell a refusal from a lookup that merely failed.
      EXPECT_TRUE(r.error().Is(kRelayAddressRefused));
    }
  }
}

// A lookup that fails for want of a network says so and is no refusal of the
// address: the same address may pass later.
TEST(RelayAddressGuardTest, AFailedLookupIsNotARefusal) {
  ScopedEnvVar env("TEAMCHAT_RELAY_HOSTS", std::nullopt);
  struct DownResolver final : tools::HostResolver {
    base::Result<std::vector<tools::IpAddress>> LookupAll(const base::Context&,
                                                          std::string_view) override {
      // The code decides the outcome: kNotFound from TableResolver becomes a refusal in FullCheck,
      // while kUnavailable is passed on as itself.
      return base::Fail(base::kUnavailable, "lookup: Temporary failure in name resolution");
    }
  } dns;
  auto r = ValidateRelayURL(Ctx(), "wss://relay.example/ws", dns);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(),
            "teamchat: адрес хоста relay \"relay.example\" не удалось узнать — нет ответа от DNS");
  EXPECT_FALSE(r.error().Is(kRelayAddressRefused));
  EXPECT_TRUE(r.error().Is(base::kUnavailable));
}

TEST(RelayAddressGuardTest, ListedHostNeedsNoLookupToPassButIsResolvedOnceToDial) {
  ScopedEnvVar env("TEAMCHAT_RELAY_HOSTS", "relay.lan");
  TableResolver dns(Table{{"relay.lan", {"192.168.1.10", "fd00::10"}}});
  ASSERT_TRUE(ValidateRelayURL(Ctx(), "ws://relay.lan:9090/ws", dns));
  // The allowlist alone decides, so the validation passes without asking the resolver.
  EXPECT_EQ(dns.lookups, 0);
  // The host is normalised before the lookup, for the table knows only "relay.lan". The query
  // stays part of the request target.
  auto t = ResolveRelayTarget(Ctx(), "ws://Relay.LAN:9090/ws?x=1", dns);
  ASSERT_TRUE(t) << t.error().What();
  EXPECT_EQ(dns.lookups, 1);
  EXPECT_EQ(t->port, 9090);
  EXPECT_EQ(t->target, "/ws?x=1");
  ASSERT_EQ(t->addresses.size(), 2u);
  // The addresses keep the order in which the resolver gave them.
  EXPECT_EQ(t->addresses[0].ToString(), "192.168.1.10");
}

TEST(RelayAddressGuardTest, UnlistedHostIsResolvedOnceForCheckAndDial) {
  ScopedEnvVar env("TEAMCHAT_RELAY_HOSTS", std::nullopt);
  TableResolver dns(Table{{"relay.example", {"203.0.113.7"}}});
  auto t = ResolveRelayTarget(Ctx(), "wss://relay.example/ws", dns);
  ASSERT_TRUE(t) << t.error().What();
  // The answer that was checked is the one to dial. A second lookup could return a different,
  // unchecked address.
  EXPECT_EQ(dns.lookups, 1);
  // The URL names no port, so wss falls back to 443.
  EXPECT_EQ(t->port, 443);
  EXPECT_EQ(t->target, "/ws");
  ASSERT_EQ(t->addresses.size(), 1u);
  EXPECT_EQ(t->addresses[0].ToString(), "203.0.113.7");
}

TEST(RelayAddressGuardTest, HttpBase) {
  ScopedEnvVar env("TEAMCHAT_RELAY_HOSTS", "relay.lan");
  TableResolver dns(Table{{"relay.example", {"203.0.113.7"}}});
  struct Case {
    std::string_view url;
    std::string_view want;  // a base, or the start of the error
    bool ok;
  };
  // The scheme turns from wss to https or from ws to http, the port stays, and one final "/ws" is
  // cut: "/ws/ws" leaves "/ws" and "/prefix/ws" leaves "/prefix". A trailing slash or a missing
  // path does no harm. An upper-case "WSS" is refused here although ValidateRelayURL accepts it.
  const Case cases[] = {
      {"wss://relay.example:9090/ws", "https://relay.example:9090", true},
      {" wss://relay.example/ws/ ", "https://relay.example", true},
      {"wss://relay.example/prefix/ws", "https://relay.example/prefix", true},
      {"wss://relay.example/ws/ws", "https://relay.example/ws", true},
      {"ws://relay.lan:9090/ws", "http://relay.lan:9090", true},
      {"ws://relay.lan", "http://relay.lan", true},
      {"WSS://relay.example/ws", "teamchat: не WSS URL relay: \"WSS://relay.example/ws\"", false},
      {"ws://relay.example/ws", "teamchat: открытый канал ws://", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = RelayHTTPBase(Ctx(), c.url, dns);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().What();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().What(), ::testing::StartsWith(std::string(c.want)));
    }
  }
}

TEST(RelayAddressGuardTest, NormalizeHost) {
  // Brackets are stripped in pairs until none are left, after the spaces around them; "[]"
  // therefore ends up empty.
  EXPECT_EQ(NormalizeHost("  [[FE80::1]] "), "fe80::1");
  EXPECT_EQ(NormalizeHost("Relay.Example"), "relay.example");
  EXPECT_EQ(NormalizeHost("[]"), "");
}

}  // namespace
}  // namespace quorel::relay
