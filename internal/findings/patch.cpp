/*
 * Reads a partial update from a JSON object, copying the keys named here into optional fields
 * after checking their types. Both readers share the same helpers: Present decides whether a key
 * counts as given, and Text and Texts check and copy it. The first wrong type ends the read with
 * an error, so a half-filled patch is never returned. Keys that are not named here are ignored
 * without an error.
 */
#include "internal/findings/patch.h"

#include <fmt/format.h>

namespace quorel::findings {
namespace {

base::Error TypeError(std::string_view key, std::string_view want) {
  return base::MakeError("поле {}: ожидалось {}", key, want);
}

// The pointer refers into obj, so it holds only while obj is alive and unchanged.
const json* Present(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Result<> Text(const json& obj, std::string_view key, std::optional<std::string>& out) {
  const json* v = Present(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return std::unexpected(TypeError(key, "строка"));
  out = v->get<std::string>();
  return {};
}

base::Result<> Texts(const json& obj, std::string_view key,
                     std::optional<std::vector<std::string>>& out) {
  const json* v = Present(obj, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return std::unexpected(TypeError(key, "список строк"));
  std::vector<std::string> list;
  for (const json& s : *v) {
    // A null item is an error here, while the record reader turns it into an empty string.
    if (!s.is_string()) return std::unexpected(TypeError(key, "список строк"));
    list.push_back(s.get<std::string>());
  }
  // Set only after every item has passed. An empty array gives a present, empty list, while null
  // leaves out unset.
  out = std::move(list);
  return {};
}

}  // namespace

base::Result<RegistryPatch> ReadRegistryPatch(const json& v) {
  if (!v.is_object()) return std::unexpected(base::Error("правка: ожидался объект"));
  RegistryPatch p;
  // Only the first pair spells out its type; the list's element type is deduced from it and the
  // other pairs convert.
  for (auto [key, field] :
       {std::pair<std::string_view, std::optional<std::string>*>{"status", &p.status},
        {"priority", &p.priority},
        {"symptom", &p.symptom},
        {"cause", &p.cause},
        {"fix", &p.fix},
        {"evidence", &p.evidence},
        {"source", &p.source},
        {"id", &p.id},
        {"kind", &p.kind},
        {"component", &p.component},
        {"origin", &p.origin},
        {"class", &p.class_},
        {"subclass", &p.subclass},
        {"trap", &p.trap},
        {"outcome_id", &p.outcome_id}}) {
    if (auto r = Text(v, key, *field); !r) return std::unexpected(r.error());
  }
  if (auto r = Texts(v, "labels", p.labels); !r) return std::unexpected(r.error());
  if (auto r = Texts(v, "aliases", p.aliases); !r) return std::unexpected(r.error());
  if (const json* c = Present(v, "count")) {
    // is_number_integer holds for signed and unsigned values alike, so the upper bound needs its
    // own test: 9223372036854775808 would otherwise wrap to a negative count.
    if (!c->is_number_integer() ||
        (c->is_number_unsigned() && c->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
      return std::unexpected(TypeError("count", "целое число"));
    }
    p.count = c->get<int64_t>();
  }
  if (const json* m = Present(v, "must_read")) {
    if (!m->is_boolean()) return std::unexpected(TypeError("must_read", "true или false"));
    p.must_read = m->get<bool>();
  }
  if (const json* g = Present(v, "grounds")) {
    if (!g->is_object()) return std::unexpected(TypeError("grounds", "объект"));
    // Read through the record reader so a ground has one form everywhere.
    json holder = json::object();
    // The holder has this one key, so the other fields of the entry stay at their defaults and
    // only its grounds are taken.
    holder["grounds"] = *g;
    base::Result<RegistryEntry> e = ReadEntry(holder);
    if (!e) return std::unexpected(e.error());
    p.grounds = std::move(e->grounds);
  }
  return p;
}

base::Result<BacklogPatch> ReadBacklogPatch(const json& v) {
  if (!v.is_object()) return std::unexpected(base::Error("правка: ожидался объект"));
  BacklogPatch p;
  for (auto [key, field] :
       {std::pair<std::string_view, std::optional<std::string>*>{"status", &p.status},
        {"priority", &p.priority},
        {"title", &p.title},
        {"why", &p.why}}) {
    if (auto r = Text(v, key, *field); !r) return std::unexpected(r.error());
  }
  if (auto r = Texts(v, "labels", p.labels); !r) return std::unexpected(r.error());
  return p;
}

}  // namespace quorel::findings
