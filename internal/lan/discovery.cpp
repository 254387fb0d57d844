/*
 * Turns a room into the strings a machine announces and turns browse results back into peers.
 * AnnouncementTXT writes the keys that ParseLANEntry later looks up, so the two must change
 * together. ParseLANEntry is a chain of filters that gives up at the first failed rule and builds
 * a peer only at the end. No state is kept between calls.
 */
#include "internal/lan/discovery.h"

#include <map>

#include "internal/base/text.h"
#include "internal/lan/identity.h"
#include "internal/lan/join_messages.h"

namespace quorel::lan {
namespace {

// Takes digits only, so "+80" and " 80" are refused while "00080" gives 80. The five-character cap
// keeps the sum at 99999 or less, so the int cannot overflow before the range check.
std::optional<int> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int p = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + (c - '0');
  }
  if (p < 1 || p > 65535) return std::nullopt;
  return p;
}

}  // namespace

std::vector<std::string> AnnouncementTXT(std::string_view fingerprint, std::string_view room_hash,
                                         int port, std::string_view name) {
  std::vector<std::string> txt = {"v=1", "fp=" + base::ToLowerAscii(fingerprint),
                                  "room=" + base::ToLowerAscii(room_hash),
                                  "port=" + std::to_string(port)};
  const std::string display = LANDisplayName(name);
  if (!display.empty()) {
    // A TXT string holds at most 255 bytes.
    const std::string entry = "name=" + display;
    // The cut counts the five bytes of "name=", which leaves at most 250 bytes for the name
    // itself.
    txt.emplace_back(base::CutUtf8(entry, 255));
  }
  return txt;
}

std::string InstanceName(std::string_view fingerprint, std::string_view room_hash) {
  return "quorel-" + std::string(fingerprint.substr(0, 8)) + "-" +
         std::string(room_hash.substr(0, 8));
}

std::optional<LANPeer> ParseLANEntry(const LANEntry& entry, std::string_view room_hash,
                                     std::string_view own_fp) {
  std::map<std::string, std::string> fields;
  // Strings without '=' are skipped. Keys are trimmed and lower-cased, and a repeated key
  // overwrites the earlier value, so the last one counts.
  for (const std::string& s : entry.txt) {
    size_t eq = s.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view text = s;
    fields[base::ToLowerAscii(base::TrimSpace(text.substr(0, eq)))] =
        std::string(base::TrimSpace(text.substr(eq + 1)));
  }
  auto field = [&](const char* key) -> std::optional<std::string> {
    auto it = fields.find(key);
    if (it == fields.end()) return std::nullopt;
    return it->second;
  };
  // A missing key yields nullopt, which also differs from "1", so an entry without a version is
  // dropped here.
  if (field("v") != "1") return std::nullopt;
  const std::string fp = base::ToLowerAscii(field("fp").value_or(""));
  if (!IsFingerprint(fp)) return std::nullopt;
  // Drops this machine's own announcement; an empty own_fp turns the check off.
  if (!own_fp.empty() && fp == base::ToLowerAscii(own_fp)) return std::nullopt;
  if (base::ToLowerAscii(field("room").value_or("")) != base::ToLowerAscii(room_hash)) {
    return std::nullopt;
  }
  int port = 0;
  // A port in the TXT data takes precedence over the SRV one. If it is present but malformed, the
  // entry is discarded rather than falling back to srv_port.
  if (auto p = field("port")) {
    auto parsed = ParsePort(*p);
    if (!parsed) return std::nullopt;
    port = *parsed;
  } else {
    if (entry.srv_port < 1 || entry.srv_port > 65535) return std::nullopt;
    port = entry.srv_port;
  }
  std::string host = !entry.ipv4.empty()        ? entry.ipv4
                     : !entry.first_addr.empty() ? entry.first_addr
                                                 : entry.ipv6;
  if (host.empty()) return std::nullopt;
  return LANPeer{host, port, fp, LANDisplayName(field("name").value_or("")), ""};
}

}  // namespace quorel::lan
