#pragma once
// Which relay addresses the team chat may reach. A relay on this computer or
// on a private network is reachable only when its host is listed in
// TEAMCHAT_RELAY_HOSTS; clear-text ws:// only to this computer or a listed
// host. Every function reads the list afresh and is safe on any thread.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/tools/web/url_safety.h"

namespace quorel::relay {

// In the cause chain of every refusal of the address itself: not parsable,
// a scheme other than ws/wss, no host, a host unknown to the resolver or with
// a forbidden address, clear text to a remote host. A lookup that fails for
// want of a network does not carry it.
inline constexpr base::ErrorId kRelayAddressRefused{"адрес relay не принят"};

// The environment variable of the allow-list: host names or addresses,
// separated by commas, without ports.
inline constexpr std::string_view kRelayHostsVar = "TEAMCHAT_RELAY_HOSTS";

// Trimmed, lower-cased, every leading and trailing "[" and "]" removed.
std::string NormalizeHost(std::string_view host);

// The normalised entries of TEAMCHAT_RELAY_HOSTS; empty when unset or blank.
std::set<std::string> RelayAllowlist();

// Whether the normalised host is listed.
bool HostAllowlisted(std::string_view host);

// "localhost" or a loopback address literal (no name lookup).
bool IsLoopbackHost(std::string_view host);

// A listed host passes at once; any other must not be, or resolve to, a
// loopback, private, link-local, multicast or unspecified address (one lookup,
// at most 5 seconds). Errors: "teamchat: хост relay "<host>" запрещён: <why>",
// "teamchat: хост relay "<host>" не найден".
base::Result<> ValidateRelayHost(const base::Context& ctx, std::string_view host,
                                 tools::HostResolver& resolver = tools::SystemResolver::Get());

// The scheme rule alone (no lookup): "wss" passes, "ws" only to a loopback or
// listed host. Errors: "teamchat: неверный адрес relay: …", "teamchat: открытый
// канал ws:// к … запрещён …", "teamchat: схема … не поддерживается …".
base::Result<> CheckRelayScheme(std::string_view raw);

// The full check: parse, scheme ws/wss, a host, then a listed host passes,
// any other passes ValidateRelayHost and CheckRelayScheme.
base::Result<> ValidateRelayURL(const base::Context& ctx, std::string_view raw,
                                tools::HostResolver& resolver = tools::SystemResolver::Get());

// Where a relay connection may go: the parts of the checked address and the
// addresses its one lookup gave (connect only to these).
struct RelayTarget {
  std::string scheme;  // "ws" or "wss"
  std::string host;    // without brackets
  uint16_t port = 0;   // the given port, else 80 or 443
  std::string target;  // path and query, "/" when empty
  std::vector<tools::IpAddress> addresses;
};

// ValidateRelayURL, returning the addresses resolved by the check itself. A
// listed host is resolved once without the address rule.
base::Result<RelayTarget> ResolveRelayTarget(
    const base::Context& ctx, std::string_view raw,
    tools::HostResolver& resolver = tools::SystemResolver::Get());

// The addresses of a host that passed the rules above: a listed host resolved
// without the address rule, any other through ValidateRelayHost's rule. Used
// for redirect targets of file-block requests.
base::Result<std::vector<tools::IpAddress>> ResolveRelayHost(
    const base::Context& ctx, std::string_view host,
    tools::HostResolver& resolver = tools::SystemResolver::Get());

// The HTTP base of a relay address: ValidateRelayURL, then "ws://" becomes
// "http://" and "wss://" "https://" (exact lower-case prefixes, else
// "teamchat: не WSS URL relay: …"), then one trailing "/", one trailing
// "/ws" and one more trailing "/" are removed ("teamchat: пустой relay URL: …"
// when nothing is left of the rest).
base::Result<std::string> RelayHTTPBase(
    const base::Context& ctx, std::string_view ws_url,
    tools::HostResolver& resolver = tools::SystemResolver::Get());

}  // namespace quorel::relay
