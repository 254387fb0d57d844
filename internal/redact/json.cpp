/*
 * Builds a masked copy of a JSON value and leaves the input unchanged. Any and Map call each other
 * down the tree: strings go through the text rules, and for each object entry the key decides
 * whether the value is masked whole or walked further.
 */
#include "internal/redact/json.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <re2/re2.h>

#include "internal/redact/redact.h"

namespace quorel::redact {
namespace {

using Json = nlohmann::json;

// Latin-1 keeps case folding ASCII, like the text rules.
const RE2& SensitiveKeyRe() {
  // Compiled once, on first use; the language makes this initialisation thread-safe.
  static const RE2 re = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_case_sensitive(false);
    return RE2(
        "api[-_]?key|apikey|access[-_]?token|refresh[-_]?token|auth[-_]?token|auth|"
        "authorization|x-api-key|client[-_]?secret|secret|password|passwd|token|key|"
        "bearer|credential|credentials",
        options);
  }();
  if (!re.ok()) {
    // A constant pattern: a failure here is a defect of this file.
    std::fprintf(stderr, "redact: bad pattern: %s\n", re.error().c_str());
    std::abort();
  }
  return re;
}

// An empty array passes too, and MaskValue then gives back an empty array.
bool IsStringList(const Json& v) {
  if (!v.is_array()) return false;
  for (const Json& element : v) {
    if (!element.is_string()) return false;
  }
  return true;
}

// A value under a sensitive key is masked whole, without looking for patterns.
Json MaskValue(const Json& v, int max_string) {
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    return s.empty() ? Json(s) : Json(Mask(s));
  }
  if (IsStringList(v)) {
    Json out = Json::array();
    for (const Json& element : v) out.push_back(Mask(element.get_ref<const std::string&>()));
    return out;
  }
  // An object or a mixed array keeps its shape and is walked by the usual rules: under "auth",
  // {"user":"x","token":"y"} has its token masked, while user goes through the text rules.
  return Any(v, max_string);
}

}  // namespace

bool IsSensitiveKey(std::string_view key) {
  // The whole key has to match, in any case: "Token" and "API_KEY" are sensitive, "max_tokens" is
  // not.
  return RE2::FullMatch(re2::StringPiece(key.data(), key.size()), SensitiveKeyRe());
}

Json Any(const Json& v, int max_string) {
  switch (v.type()) {
    case Json::value_t::string:
      return Text(v.get_ref<const std::string&>(), max_string);
    case Json::value_t::array: {
      Json out = Json::array();
      Json::array_t& elements = out.get_ref<Json::array_t&>();
      elements.reserve(v.size());
      for (const Json& element : v) elements.push_back(Any(element, max_string));
      return out;
    }
    case Json::value_t::object:
      return Map(v.get_ref<const Json::object_t&>(), max_string);
    default:
      return v;
  }
}

Json::object_t Map(const Json::object_t& m, int max_string) {
  Json::object_t out;
  for (const auto& [key, value] : m) {
    // The source map is walked in key order, so each entry belongs at the end and the hint spares
    // a search.
    out.emplace_hint(out.end(), key,
                     IsSensitiveKey(key) ? MaskValue(value, max_string) : Any(value, max_string));
  }
  return out;
}

}  // namespace quorel::redact
