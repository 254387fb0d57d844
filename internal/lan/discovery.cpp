#include "internal/lan/discovery.h"

#include <map>

#include "internal/lan/identity.h"
#include "internal/lan/join_messages.h"

namespace quorel::lan {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// Cuts a UTF-8 text back to at most `max` bytes at a character start.
std::string CutUTF8(std::string s, size_t max) {
  if (s.size() <= max) return s;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s;
}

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
  std::vector<std::string> txt = {"v=1", "fp=" + Lower(fingerprint), "room=" + Lower(room_hash),
                                  "port=" + std::to_string(port)};
  const std::string display = LANDisplayName(name);
  if (!display.empty()) txt.push_back(CutUTF8("name=" + display, 255));
  return txt;
}

std::string InstanceName(std::string_view fingerprint, std::string_view room_hash) {
  return "quorel-" + std::string(fingerprint.substr(0, 8)) + "-" +
         std::string(room_hash.substr(0, 8));
}

std::optional<LANPeer> ParseLANEntry(const LANEntry& entry, std::string_view room_hash,
                                     std::string_view own_fp) {
  std::map<std::string, std::string> fields;
  for (const std::string& s : entry.txt) {
    size_t eq = s.find('=');
    if (eq == std::string::npos) continue;
    fields[Lower(Trim(s.substr(0, eq)))] = Trim(s.substr(eq + 1));
  }
  auto field = [&](const char* key) -> std::optional<std::string> {
    auto it = fields.find(key);
    if (it == fields.end()) return std::nullopt;
    return it->second;
  };
  if (field("v") != "1") return std::nullopt;
  const std::string fp = Lower(field("fp").value_or(""));
  if (!IsFingerprint(fp)) return std::nullopt;
  if (!own_fp.empty() && fp == Lower(own_fp)) return std::nullopt;
  if (Lower(field("room").value_or("")) != Lower(room_hash)) return std::nullopt;
  int port = 0;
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
