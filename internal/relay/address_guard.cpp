/*
 * Decides whether a relay address may be contacted and hands back the IP addresses that the
 * decision was based on. libcurl splits the URL, the scheme must be ws or wss, and the host is
 * then either found in the allow-list or looked up and refused if one of its addresses is blocked.
 * CheckRelayURL is the common path for whole URLs, while GuardRelayHost serves bare hosts and is
 * also called from it. Nothing is cached between calls, so a changed allow-list takes effect at
 * the next check. Refusals carry kRelayAddressRefused, which lets a caller tell a bad address from
 * a network failure.
 */
#include "internal/relay/address_guard.h"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include "internal/base/text.h"

namespace quorel::relay {
namespace {

using base::Quote;

struct UrlCloser {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A default-constructed value, with its empty scheme, stands for text that has no scheme. The host
// keeps its case, so comparisons have to go through NormalizeHost.
struct ParsedURL {
  std::string scheme;
  std::string host;  // without brackets, as written apart from case
  std::optional<uint16_t> port;
  std::string target;
};

// Copies one URL part and releases curl's own buffer with curl_free. With flags 0 nothing is
// percent-decoded and no default port is filled in, so a URL without a port gives nullopt here.
std::optional<std::string> Part(CURLU* u, CURLUPart what) {
  char* out = nullptr;
  if (curl_url_get(u, what, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

// A refusal of the address itself (not of the network): carries
// kRelayAddressRefused.
base::Error Refusal(std::string text) {
  return base::Error(kRelayAddressRefused, std::move(text));
}

// Parses like a URL reader that knows no scheme in particular.
base::Result<ParsedURL> ParseRelayURL(std::string_view raw) {
  // curl needs a null-terminated string, which a string_view does not promise.
  std::string text(base::TrimSpace(raw));
  std::unique_ptr<CURLU, UrlCloser> u(curl_url());
  // Running out of memory says nothing about the address, so this error is not built by Refusal.
  if (!u) return base::Fail("teamchat: неверный адрес relay: не хватило памяти");
  // Accepting unknown schemes lets SchemeError name the one that was given. The as-is flag keeps
  // dot segments such as "/a/../b" in the path instead of resolving them.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) {
    // Text without any scheme is a well-formed relative address whose scheme
    // is empty; everything else that curl refuses is malformed.
    size_t colon = text.find(':');
    bool has_scheme = colon != std::string::npos && colon > 0;
    for (size_t i = 0; has_scheme && i < colon; ++i) {
      char c = text[i];
      bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
                           c == '.'));
      if (!ok) has_scheme = false;
    }
    if (!has_scheme && rc == CURLUE_BAD_SCHEME) return ParsedURL{};
    if (!has_scheme && (rc == CURLUE_NO_SCHEME || rc == CURLUE_MALFORMED_INPUT) &&
        text.find_first_of(" \t") == std::string::npos && text.find("//") != 0) {
      return ParsedURL{};
    }
    return std::unexpected(Refusal("teamchat: неверный адрес relay: его не удалось разобрать"));
  }
  ParsedURL p;
  p.scheme = base::ToLowerAscii(Part(u.get(), CURLUPART_SCHEME).value_or(""));
  std::string host = Part(u.get(), CURLUPART_HOST).value_or("");
  // An IPv6 host comes with its brackets, so "[::1]" becomes "::1". The size test also keeps
  // front() and back() off an empty string.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  p.host = host;
  if (auto port = Part(u.get(), CURLUPART_PORT)) {
    char* end = nullptr;
    unsigned long n = std::strtoul(port->c_str(), &end, 10);
    // Rejects text without digits, trailing characters and port 0. The upper bound makes the cast
    // to uint16_t below lossless, and an overflowing number is caught too because strtoul then
    // returns its maximum.
    if (end == port->c_str() || *end != '\0' || n == 0 || n > 65535) {
      return std::unexpected(Refusal(
          fmt::format("teamchat: неверный адрес relay: порт {} вне диапазона", Quote(*port))));
    }
    p.port = static_cast<uint16_t>(n);
  }
  p.target = Part(u.get(), CURLUPART_PATH).value_or("/");
  if (p.target.empty()) p.target = "/";
  // curl returns the query without its question mark, so it is put back: path "/ws" with query
  // "room=1" gives "/ws?room=1". A fragment is not read and so never reaches the target.
  if (auto query = Part(u.get(), CURLUPART_QUERY)) p.target += "?" + *query;
  return p;
}

base::Error SchemeError(std::string_view scheme) {
  return Refusal(fmt::format("teamchat: схема {} не поддерживается — нужен ws:// или wss://",
                             Quote(scheme)));
}

bool IsLoopbackIp(const tools::IpAddress& ip) {
  if (ip.is_v4()) return (ip.v4() >> 24) == 127;
  const auto& b = ip.v6();
  bool mapped = true;
  for (int i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
  if (mapped && b[10] == 0xff && b[11] == 0xff) return b[12] == 127;
  // What remains is ::1, fifteen zero bytes followed by a 1.
  for (int i = 0; i < 15; ++i) {
    if (b[i] != 0) return false;
  }
  return b[15] == 1;
}

// A name the resolver does not know is a wrong address; any other failure of
// the lookup is the network's (no kRelayAddressRefused).
base::Error LookupError(std::string_view host, const base::Error& why) {
  // Here only the text of the resolver's error is kept, placed under the refusal id; in the other
  // case the error itself becomes the cause.
  if (why.Is(base::kNotFound)) {
    return base::Error::WithCause(
        fmt::format("teamchat: хост relay {} не найден", Quote(host)),
        base::Error(kRelayAddressRefused, why.What()));
  }
  return base::Error::WithCause(
      fmt::format("teamchat: адрес хоста relay {} не удалось узнать — нет ответа от DNS",
                  Quote(host)),
      why);
}

base::Error NoAddresses(std::string_view host) {
  return Refusal(fmt::format("teamchat: у хоста relay {} нет адресов", Quote(host)));
}

// One lookup of a listed host, without the address rule.
base::Result<std::vector<tools::IpAddress>> LookupListed(const base::Context& ctx,
                                                         std::string_view host,
                                                         tools::HostResolver& resolver) {
  // An address literal needs no resolver, so it works without a network.
  if (auto ip = tools::IpAddress::Parse(host)) return std::vector<tools::IpAddress>{*ip};
  auto [lookup_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  base::ScopedCancel release(cancel);
  auto addrs = resolver.LookupAll(lookup_ctx, host);
  if (!addrs) return std::unexpected(LookupError(host, addrs.error()));
  // An empty answer is an error, so a successful result holds at least one address.
  if (addrs->empty()) return std::unexpected(NoAddresses(host));
  return addrs;
}

// The outbound host rule with one lookup, giving the addresses it checked.
base::Result<std::vector<tools::IpAddress>> GuardHost(const base::Context& ctx,
                                                      std::string_view raw_host,
                                                      tools::HostResolver& resolver) {
  // Trims like NormalizeHost but keeps the case, and the messages below quote the host that way.
  // Input of brackets alone ends up empty and is refused.
  std::string host(base::TrimSpace(raw_host));
  while (!host.empty() && host.front() == '[') host.erase(0, 1);
  while (!host.empty() && host.back() == ']') host.pop_back();
  if (host.empty()) return std::unexpected(Refusal("teamchat: в адресе relay нет хоста"));
  const auto forbidden = [&](std::string why) {
    return std::unexpected(
        Refusal(fmt::format("teamchat: хост relay {} запрещён: {}", Quote(host), why)));
  };
  constexpr std::string_view kNearby = "адрес этого компьютера, частной или локальной сети";
  if (auto ip = tools::IpAddress::Parse(host)) {
    if (tools::BlockedIp(*ip)) return forbidden(fmt::format("это {}", kNearby));
    return std::vector<tools::IpAddress>{*ip};
  }
  auto [lookup_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  base::ScopedCancel release(cancel);
  auto addrs = resolver.LookupAll(lookup_ctx, host);
  if (!addrs) return std::unexpected(LookupError(host, addrs.error()));
  if (addrs->empty()) return std::unexpected(NoAddresses(host));
  // One blocked address refuses the whole host, even when the others are public, because a later
  // connection could pick any address in the list.
  for (const tools::IpAddress& ip : *addrs) {
    if (tools::BlockedIp(ip)) {
      return forbidden(fmt::format("он ведёт на {} — {}", ip.ToString(), kNearby));
    }
  }
  // These are the very addresses that passed. A second lookup could give a different answer, so
  // connecting by name again would bypass the check.
  return addrs;
}

base::Result<std::vector<tools::IpAddress>> GuardRelayHost(const base::Context& ctx,
                                                           std::string_view host,
                                                           tools::HostResolver& resolver) {
  // A listed host skips the BlockedIp test but is still resolved, so it can fail here when DNS
  // does. Its normalised name cannot be empty, since HostAllowlisted rejects that.
  if (HostAllowlisted(host)) return LookupListed(ctx, NormalizeHost(host), resolver);
  return GuardHost(ctx, host, resolver);
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  // The size comparison comes first because the unsigned subtraction would wrap for a shorter
  // string.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string NormalizeHost(std::string_view host) {
  std::string h = base::ToLowerAscii(base::TrimSpace(host));
  size_t start = h.find_first_not_of('[');
  // Text made only of opening brackets, or blank text, has no such position and gives an empty
  // name.
  if (start == std::string::npos) return "";
  h.erase(0, start);
  while (!h.empty() && h.back() == ']') h.pop_back();
  return h;
}

std::set<std::string> RelayAllowlist() {
  std::set<std::string> out;
  const char* raw = std::getenv(std::string(kRelayHostsVar).c_str());
  if (raw == nullptr) return out;
  std::string_view rest = base::TrimSpace(raw);
  // Blank entries are skipped and duplicates collapse in the set: "a, [::1],,B" gives "a", "::1"
  // and "b".
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string entry = NormalizeHost(rest.substr(0, comma));
    if (!entry.empty()) out.insert(entry);
    // Without this break the loop would never end after the last entry: npos + 1 wraps to 0, so
    // remove_prefix would take nothing away.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

bool HostAllowlisted(std::string_view host) {
  std::string h = NormalizeHost(host);
  if (h.empty()) return false;
  // The match is on text, not on address value, so two spellings of one IPv6 address are different
  // entries, and a name does not match its own IP address.
  return RelayAllowlist().contains(h);
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = NormalizeHost(host);
  if (h.empty()) return false;
  if (h == "localhost") return true;
  auto ip = tools::IpAddress::Parse(h);
  return ip && IsLoopbackIp(*ip);
}

base::Result<> ValidateRelayHost(const base::Context& ctx, std::string_view host,
                                 tools::HostResolver& resolver) {
  // This early return spares a listed host the lookup that GuardRelayHost would make, so it passes
  // even while DNS is down.
  if (HostAllowlisted(host)) return base::Ok();
  QUOREL_RETURN_IF_ERROR(GuardRelayHost(ctx, host, resolver));
  return base::Ok();
}

base::Result<> CheckRelayScheme(std::string_view raw) {
  QUOREL_ASSIGN_OR_RETURN(ParsedURL u, ParseRelayURL(raw));
  if (u.scheme == "wss") return base::Ok();
  if (u.scheme == "ws") {
    // Passing here covers the scheme only. CheckRelayURL also runs the host rule, which refuses a
    // loopback host that is not listed.
    if (IsLoopbackHost(u.host) || HostAllowlisted(u.host)) return base::Ok();
    return std::unexpected(Refusal(fmt::format(
        "teamchat: открытый канал ws:// к {} запрещён — метаданные и состав комнаты читались бы "
        "по пути; нужен wss:// (TLS). Свой relay в локальной сети добавьте в {}",
        Quote(u.host), kRelayHostsVar)));
  }
  return std::unexpected(SchemeError(u.scheme));
}

namespace {

// validateRelayURL; with `resolve`, a listed host is looked up too and the
// addresses are kept.
base::Result<RelayTarget> CheckRelayURL(const base::Context& ctx, std::string_view raw,
                                        tools::HostResolver& resolver, bool resolve) {
  QUOREL_ASSIGN_OR_RETURN(ParsedURL u, ParseRelayURL(raw));
  if (u.scheme != "ws" && u.scheme != "wss") return std::unexpected(SchemeError(u.scheme));
  if (u.host.empty()) {
    return std::unexpected(
        Refusal(fmt::format("teamchat: в адресе relay нет хоста: {}", Quote(raw))));
  }
  RelayTarget t;
  t.scheme = u.scheme;
  t.host = u.host;
  t.port = u.port.value_or(u.scheme == "wss" ? 443 : 80);
  t.target = u.target;
  // Without `resolve` a listed host causes no network traffic and leaves `addresses` empty.
  if (HostAllowlisted(u.host)) {
    if (resolve) {
      QUOREL_ASSIGN_OR_RETURN(t.addresses, LookupListed(ctx, NormalizeHost(u.host), resolver));
    }
    return t;
  }
  QUOREL_ASSIGN_OR_RETURN(t.addresses, GuardRelayHost(ctx, u.host, resolver));
  QUOREL_RETURN_IF_ERROR(CheckRelayScheme(raw));
  return t;
}

}  // namespace

base::Result<RelayTarget> ResolveRelayTarget(const base::Context& ctx, std::string_view raw,
                                             tools::HostResolver& resolver) {
  return CheckRelayURL(ctx, raw, resolver, true);
}

base::Result<std::vector<tools::IpAddress>> ResolveRelayHost(const base::Context& ctx,
                                                             std::string_view host,
                                                             tools::HostResolver& resolver) {
  return GuardRelayHost(ctx, host, resolver);
}

base::Result<> ValidateRelayURL(const base::Context& ctx, std::string_view raw,
                                tools::HostResolver& resolver) {
  QUOREL_RETURN_IF_ERROR(CheckRelayURL(ctx, raw, resolver, false));
  return base::Ok();
}

base::Result<std::string> RelayHTTPBase(const base::Context& ctx, std::string_view ws_url,
                                        tools::HostResolver& resolver) {
  QUOREL_RETURN_IF_ERROR(ValidateRelayURL(ctx, ws_url, resolver));
  std::string_view u = base::TrimSpace(ws_url);
  std::string prefix;
  std::string_view rest;
  if (u.starts_with("ws://")) {
    prefix = "http://";
    rest = u.substr(5);
  } else if (u.starts_with("wss://")) {
    prefix = "https://";
    rest = u.substr(6);
  } else {
    return base::Fail("teamchat: не WSS URL relay: {}", Quote(ws_url));
  }
  // The order matters: "host/relay/ws/" loses its slash, then "/ws", leaving "host/relay", and
  // "host//ws" needs the last step to become "host". A query at the end hides these suffixes, so
  // "host/ws?x=1" stays whole.
  if (HasSuffix(rest, "/")) rest.remove_suffix(1);
  if (HasSuffix(rest, "/ws")) rest.remove_suffix(3);
  if (HasSuffix(rest, "/")) rest.remove_suffix(1);
  if (rest.empty()) return base::Fail("teamchat: пустой relay URL: {}", Quote(ws_url));
  return prefix + std::string(rest);
}

}  // namespace quorel::relay
