/*
 * Decodes the text of a module manifest into plain structs. ParseManifest walks the JSON object
 * once and fetches fields through small typed readers, which all look keys up through Member and
 * share its rules for case and null. An absent key yields an empty or false value, while a value
 * of the wrong type throws BadType, which ParseManifest turns into an error result. Whether the
 * values make sense together is not judged here.
 */
#include "internal/modules/manifest.h"

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace quorel::modules {
namespace {

using nlohmann::json;

// Thrown by the typed readers below and caught in ParseManifest, so one wrong value abandons the
// whole decode without a check after each field.
struct BadType {};

// The member `key` of `obj`, matched exactly first, then without regard to
// case; null counts as absent.
const json* Member(const json& obj, std::string_view key) {
  auto exact = obj.find(std::string(key));
  // An exact key that is null ends the search: {"id":null,"ID":"x"} has no id, since the loop that
  // ignores case is not reached.
  if (exact != obj.end()) return exact->is_null() ? nullptr : &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::EqualFoldAscii(it.key(), key)) return it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}

std::string Str(const json& obj, std::string_view key) {
  const json* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) throw BadType{};
  return v->get<std::string>();
}

bool Bool(const json& obj, std::string_view key) {
  const json* v = Member(obj, key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) throw BadType{};
  return v->get<bool>();
}

std::vector<std::string> Strings(const json& obj, std::string_view key) {
  const json* v = Member(obj, key);
  std::vector<std::string> out;
  if (v == nullptr) return out;
  if (!v->is_array()) throw BadType{};
  for (const json& item : *v) {
    // A null item keeps its place as an empty string, so ["a",null,"b"] gives three items and
    // later arguments do not shift.
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_string()) throw BadType{};
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::map<std::string, std::string> StringMap(const json& obj, std::string_view key) {
  const json* v = Member(obj, key);
  std::map<std::string, std::string> out;
  if (v == nullptr) return out;
  if (!v->is_object()) throw BadType{};
  for (auto it = v->begin(); it != v->end(); ++it) {
    // A null value keeps the key with an empty string rather than leaving it out.
    if (it->is_null()) {
      out[it.key()] = "";
      continue;
    }
    if (!it->is_string()) throw BadType{};
    out[it.key()] = it->get<std::string>();
  }
  return out;
}

const json* Object(const json& obj, std::string_view key) {
  const json* v = Member(obj, key);
  if (v != nullptr && !v->is_object()) throw BadType{};
  return v;
}

// Blank items become empty strings but stay in the list, so its size is not the number of usable
// roots: [" /a ","  "] gives "/a" and "".
std::vector<std::string> Trimmed(std::vector<std::string> items) {
  for (std::string& s : items) s = std::string(base::TrimSpace(s));
  return items;
}

}  // namespace

base::Result<Manifest> ParseManifest(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return std::unexpected(parsed.error());
  const json& root = *parsed;
  if (!root.is_object()) return std::unexpected(base::Error("module.json is not a JSON object"));
  try {
    Manifest m;
    m.id = Str(root, "id");
    m.title = Str(root, "title");
    m.icon = Str(root, "icon");
    m.entry = Str(root, "entry");
    m.kind = Str(root, "kind");
    m.formats = Strings(root, "formats");
    m.unconfined = Bool(root, "unconfined");
    // An empty object still sets the channel, unlike an absent or null one, so a set channel may
    // have no command.
    if (const json* ch = Object(root, "channel")) {
      Channel c;
      c.command = Str(*ch, "command");
      c.args = Strings(*ch, "args");
      c.env = StringMap(*ch, "env");
      c.gui = Str(*ch, "gui");
      c.read_flag = Str(*ch, "readFlag");
      c.write_flag = Str(*ch, "writeFlag");
      if (const json* w = Object(*ch, "window")) {
        WindowSpec ws;
        ws.control_args = Strings(*w, "controlArgs");
        ws.bridge_args = Strings(*w, "bridgeArgs");
        ws.open_tool = Str(*w, "openTool");
        ws.preview_tool = Str(*w, "previewTool");
        // Kept as serialized text; beyond being an object, its contents are not checked.
        if (const json* pa = Object(*w, "previewArgs")) ws.preview_args_json = pa->dump();
        ws.env = StringMap(*w, "env");
        ws.unconfined = Bool(*w, "unconfined");
        ws.read_flag = Str(*w, "readFlag");
        ws.write_flag = Str(*w, "writeFlag");
        c.window = std::move(ws);
      }
      m.channel = std::move(c);
    }
    if (const json* r = Object(root, "roots")) {
      Roots roots;
      roots.read = Trimmed(Strings(*r, "read"));
      roots.write = Trimmed(Strings(*r, "write"));
      m.roots = std::move(roots);
    }
    return m;
  } catch (const BadType&) {
    return std::unexpected(base::Error("module.json: a key has a value of the wrong type"));
  }
}

}  // namespace quorel::modules
