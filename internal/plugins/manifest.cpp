/*
 * Turns the JSON text of a plugin manifest into a Manifest, and a Manifest into the JSON the page
 * gets. ParseManifest parses the text, then passes the known keys through small typed readers that
 * look a key up with Member and fill one field or return an error. The first error ends the
 * decode, so a half-filled Manifest never reaches the caller. Load puts a size-capped file read in
 * front of this, and ToJson works from the struct alone.
 */
#include "internal/plugins/manifest.h"

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/text.h"

namespace quorel::plugins {
namespace {

using nlohmann::json;

// The member `key` of `obj`: the exact key first, else one that differs only
// in letter case; null counts as absent.
const json* Member(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    // Objects of nlohmann::json are sorted by key, so of two inexact matches the first in byte
    // order wins: for "id", "ID" is taken before "Id".
    for (auto m = obj.begin(); m != obj.end(); ++m) {
      if (base::EqualFoldAscii(m.key(), key)) {
        it = m;
        break;
      }
    }
  }
  // An exact key that holds null still hides a variant: {"id": null, "ID": "x"} counts as having
  // no id.
  if (it == obj.end() || it->is_null()) return nullptr;
  // The pointer refers into `obj` and is good only while that object lives unchanged.
  return &*it;
}

// `path` is the dotted name for the message, not a lookup key: "tab.position" with "an integer"
// gives "plugin.json: tab.position must be an integer".
base::Error WrongType(std::string_view path, std::string_view want) {
  return base::Error(fmt::format("plugin.json: {} must be {}", path, want));
}

// Each reader leaves `out` as it is when the member is absent.
base::Result<> ReadText(const json& obj, std::string_view key, std::string_view path,
                        std::string& out) {
  const json* v = Member(obj, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_string()) return WrongType(path, "a string");
  out = v->get<std::string>();
  return base::Ok();
}

base::Result<> ReadInt(const json& obj, std::string_view key, std::string_view path,
                       int64_t& out) {
  const json* v = Member(obj, key);
  if (v == nullptr) return base::Ok();
  if (v->is_number_integer()) {
    // The parser stores non-negative integers as unsigned, so 18446744073709551615 gets this far
    // and would turn into -1 in an int64_t. Still larger numbers are parsed as floating point and
    // fail below, as 2.5 does.
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) {
      return WrongType(path, "an integer in range");
    }
    out = v->get<int64_t>();
    return base::Ok();
  }
  return WrongType(path, "an integer");
}

base::Result<> ReadTexts(const json& obj, std::string_view key, std::string_view path,
                         std::vector<std::string>& out) {
  const json* v = Member(obj, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_array()) return WrongType(path, "a list of strings");
  // Filled aside so that a bad item halfway leaves `out` untouched. A null item is an error here,
  // not an absent value.
  std::vector<std::string> list;
  for (const json& item : *v) {
    if (!item.is_string()) return WrongType(path, "a list of strings");
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return base::Ok();
}

// The object member `key`, or null when absent; an error for another type.
base::Result<const json*> ReadObject(const json& obj, std::string_view key,
                                     std::string_view path) {
  const json* v = Member(obj, key);
  if (v == nullptr) return static_cast<const json*>(nullptr);
  if (!v->is_object()) return WrongType(path, "an object");
  return v;
}

}  // namespace

base::Result<Manifest> ParseManifest(std::string_view data) {
  // The section pointers taken below point into `root`, so it must outlive them and stay
  // unmodified.
  json root;
  try {
    root = json::parse(data);
  } catch (const json::exception& e) {
    return base::Error(fmt::format("plugin.json: {}", e.what()));
  }
  // Must come before the readers: on an array such as [1,2] Member's scan would call key() on a
  // non-object iterator, which throws, and this is outside the try block.
  if (!root.is_object()) return WrongType("the manifest", "a JSON object");
  Manifest m;
  QUOREL_RETURN_IF_ERROR(ReadText(root, "id", "id", m.id));
  QUOREL_RETURN_IF_ERROR(ReadText(root, "name", "name", m.name));
  QUOREL_RETURN_IF_ERROR(ReadText(root, "version", "version", m.version));
  QUOREL_RETURN_IF_ERROR(ReadText(root, "description", "description", m.description));
  QUOREL_RETURN_IF_ERROR(ReadText(root, "author", "author", m.author));
  QUOREL_RETURN_IF_ERROR(ReadText(root, "homepage", "homepage", m.homepage));
  QUOREL_RETURN_IF_ERROR(ReadTexts(root, "tools", "tools", m.tools));
  QUOREL_RETURN_IF_ERROR(ReadTexts(root, "api", "api", m.api));
  QUOREL_ASSIGN_OR_RETURN(const json* tab, ReadObject(root, "tab", "tab"));
  if (tab != nullptr) {
    QUOREL_RETURN_IF_ERROR(ReadText(*tab, "label", "tab.label", m.tab.label));
    QUOREL_RETURN_IF_ERROR(ReadInt(*tab, "position", "tab.position", m.tab.position));
    QUOREL_RETURN_IF_ERROR(ReadText(*tab, "icon", "tab.icon", m.tab.icon));
  }
  QUOREL_ASSIGN_OR_RETURN(const json* sidebar, ReadObject(root, "sidebar", "sidebar"));
  if (sidebar != nullptr) {
    QUOREL_RETURN_IF_ERROR(ReadText(*sidebar, "label", "sidebar.label", m.sidebar.label));
    QUOREL_RETURN_IF_ERROR(ReadText(*sidebar, "icon", "sidebar.icon", m.sidebar.icon));
    QUOREL_RETURN_IF_ERROR(ReadText(*sidebar, "section", "sidebar.section", m.sidebar.section));
  }
  QUOREL_ASSIGN_OR_RETURN(const json* view, ReadObject(root, "view", "view"));
  if (view != nullptr) {
    QUOREL_RETURN_IF_ERROR(ReadText(*view, "id", "view.id", m.view.id));
    QUOREL_RETURN_IF_ERROR(ReadText(*view, "entry", "view.entry", m.view.entry));
    QUOREL_RETURN_IF_ERROR(ReadText(*view, "css", "view.css", m.view.css));
    QUOREL_RETURN_IF_ERROR(ReadText(*view, "mount", "view.mount", m.view.mount));
  }
  QUOREL_ASSIGN_OR_RETURN(const json* engine, ReadObject(root, "engine", "engine"));
  if (engine != nullptr) {
    // Set even when the section is {}, so a present but empty engine differs from an absent one;
    // for tab, sidebar and view the two look the same.
    EngineSpec e;
    QUOREL_RETURN_IF_ERROR(ReadText(*engine, "kind", "engine.kind", e.kind));
    QUOREL_RETURN_IF_ERROR(ReadInt(*engine, "protocol", "engine.protocol", e.protocol));
    QUOREL_RETURN_IF_ERROR(ReadText(*engine, "path", "engine.path", e.path));
    m.engine = std::move(e);
  }
  // Checked last, so a type error elsewhere is reported first: {"name": 5} complains about name,
  // not id. This one test covers an id that is absent, null or "".
  if (m.id.empty()) return base::Fail(base::kInvalidArgument, "plugin.json: id is required");
  return m;
}

base::Result<Manifest> Load(const std::filesystem::path& path) {
  QUOREL_ASSIGN_OR_RETURN(std::string data, base::ReadFile(path, kMaxManifestBytes));
  return ParseManifest(data);
}

nlohmann::ordered_json ToJson(const Manifest& m) {
  // ordered_json keeps insertion order, so the order of the assignments below is the order of keys
  // in the output.
  nlohmann::ordered_json out;
  out["id"] = m.id;
  out["name"] = m.name;
  out["version"] = m.version;
  out["description"] = m.description;
  if (!m.author.empty()) out["author"] = m.author;
  if (!m.homepage.empty()) out["homepage"] = m.homepage;
  out["tools"] = m.tools;
  out["api"] = m.api;
  out["tab"] = {{"label", m.tab.label}, {"position", m.tab.position}, {"icon", m.tab.icon}};
  out["sidebar"] = {
      {"label", m.sidebar.label}, {"icon", m.sidebar.icon}, {"section", m.sidebar.section}};
  out["view"] = {{"id", m.view.id},
                 {"entry", m.view.entry},
                 {"css", m.view.css},
                 {"mount", m.view.mount}};
  // Goes by presence, not by HasEngine(), so an engine with an empty kind is still written.
  if (m.engine) {
    nlohmann::ordered_json e;
    e["kind"] = m.engine->kind;
    e["protocol"] = m.engine->protocol;
    if (!m.engine->path.empty()) e["path"] = m.engine->path;
    out["engine"] = std::move(e);
  }
  return out;
}

nlohmann::ordered_json ToJson(const std::vector<Manifest>& list) {
  // A default-constructed value is null, so without array() an empty list would be written as null
  // instead of [].
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Manifest& m : list) out.push_back(ToJson(m));
  return out;
}

}  // namespace quorel::plugins
