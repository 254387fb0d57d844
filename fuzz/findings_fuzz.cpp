// The finding registry's and the backlog's files (registry.json,
// backlog.json in a workspace's state folder, which the workspace may ship)
// and the records and patches the page sends. A file that reads gives
// records that write, read back to the same records (every stamp the same
// instant in the same zone, unknown keys kept) and write again to the same
// bytes; the check of UTF-8 agrees with base's.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "internal/base/text.h"
#include "internal/findings/patch.h"
#include "internal/findings/records.h"

namespace {

using namespace quorel::findings;
using quorel::fuzz::Check;

std::string Show(const Stamp& s) {
  return s.set ? std::to_string(s.sec) + "." + std::to_string(s.nsec) + "@" + std::to_string(s.offset)
               : "unset";
}

std::string Show(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& s : list) out += s + '\0';
  return out + '\x01';
}

std::string Show(const UnknownFields& unknown) {
  if (!unknown) return "none";
  std::string out;
  for (const auto& [key, raw] : *unknown) {
    out += key + '\0' + nlohmann::ordered_json::parse(raw).dump() + '\0';
  }
  return out;
}

std::string Show(const RegistryEntry& e) {
  std::string out = Show(std::vector<std::string>{
      e.code, e.symptom, e.cause, e.fix, e.evidence, e.status, e.source, e.priority, e.id, e.kind,
      e.component, e.origin, e.class_, e.subclass, e.readability, e.trap, e.outcome_id});
  out += Show(e.labels) + Show(e.aliases) + std::to_string(e.count) + (e.must_read ? "m" : "-");
  out += Show(e.created_at) + Show(e.updated_at);
  for (const auto& [field, g] : e.grounds) out += field + '\0' + g.text + '\0' + g.was + Show(g.at);
  return out + Show(e.unknown);
}

std::string Show(const BacklogItem& b) {
  return Show(std::vector<std::string>{b.id, b.title, b.src, b.why, b.status, b.priority}) +
         Show(b.labels) + Show(b.created_at) + Show(b.updated_at) + Show(b.unknown);
}

template <class Record, class Marshal, class Parse>
void CheckRoundTrip(const Record& first, Marshal marshal, Parse parse) {
  auto text = marshal(first);
  Check(text.has_value());
  auto second = parse(*text);
  Check(second.has_value());
  Check(Show(*second) == Show(first));
  auto again = marshal(*second);
  Check(again.has_value() && *again == *text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with an offset and a history of odd ones, as users have.
  setenv("TZ", "Europe/Moscow", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Check(FirstInvalidByte(text).has_value() != quorel::base::ValidUtf8(text));

  if (auto records = ParseRegistryFile(text); records && *records) {
    for (const RegistryEntry& e : **records) CheckRoundTrip(e, MarshalEntry, ParseEntry);
  }
  if (auto items = ParseBacklogFile(text); items && *items) {
    for (const BacklogItem& b : **items) CheckRoundTrip(b, MarshalBacklogItem, ParseBacklogItem);
  }
  // What the page sends: one record, or a patch of one.
  if (auto e = ParseEntry(text)) CheckRoundTrip(*e, MarshalEntry, ParseEntry);
  if (auto b = ParseBacklogItem(text)) CheckRoundTrip(*b, MarshalBacklogItem, ParseBacklogItem);
  const json value = json::parse(text, nullptr, false);
  if (!value.is_discarded()) {
    (void)ReadRegistryPatch(value);
    (void)ReadBacklogPatch(value);
  }
  return 0;
}
