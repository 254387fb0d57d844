/*
 * Rewrites JSON Schema text into one canonical byte form and builds such schemas from code. Given
 * text is parsed, its numbers are turned into doubles, and the result is written out; a failure at
 * any step returns the input text. The builder collects properties and required names in vectors,
 * which Node merges into one JSON object for Schema to write with the same writer. Sorted keys
 * come from nlohmann::json, whose default object is an ordered map, so no step here sorts.
 */
#include "internal/tools/schema.h"

#include <cmath>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"

namespace quorel::tools {
namespace {

using Json = nlohmann::json;

// Every number becomes a double, as a generic JSON reader holds it, so that
// 1.0, 1e0 and 1 all print as 1 and integers past 2^53 round the same way
// whatever their spelling. False when a number cannot be held as a finite double.
bool NumbersAsDoubles(Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      for (auto& [key, item] : v.items()) {
        (void)key;
        if (!NumbersAsDoubles(item)) return false;
      }
      return true;
    case Json::value_t::array:
      for (Json& item : v) {
        if (!NumbersAsDoubles(item)) return false;
      }
      return true;
    case Json::value_t::number_integer:
      // The assignment also changes the stored type from integer to double. 9007199254740993 (2^53
      // + 1) has no double of its own and becomes 9007199254740992.
      v = static_cast<double>(v.get<Json::number_integer_t>());
      return true;
    case Json::value_t::number_unsigned:
      v = static_cast<double>(v.get<Json::number_unsigned_t>());
      return true;
    case Json::value_t::number_float:
      return std::isfinite(v.get<double>());
    default:
      return true;
  }
}

}  // namespace

std::string CanonicalSchema(std::string_view schema) {
  if (schema.empty()) return std::string();
  base::Result<Json> parsed = base::ParseJson(schema);
  if (!parsed) return std::string(schema);
  // The tree may be half converted when this fails, which does no harm since the original text is
  // returned instead.
  if (!NumbersAsDoubles(*parsed)) return std::string(schema);
  base::JsonWriter writer;
  writer.Reserve(schema.size());
  writer.Value(*parsed);
  if (!writer.status()) return std::string(schema);
  return writer.Take();
}

// ---- SchemaType ----

SchemaType SchemaType::Boolean() { return SchemaType(Json{{"type", "boolean"}}); }
SchemaType SchemaType::Integer() { return SchemaType(Json{{"type", "integer"}}); }
SchemaType SchemaType::Number() { return SchemaType(Json{{"type", "number"}}); }
SchemaType SchemaType::String() { return SchemaType(Json{{"type", "string"}}); }
SchemaType SchemaType::Time() {
  return SchemaType(Json{{"type", "string"}, {"format", "date-time"}});
}
// An explicit empty object: a default-constructed Json is null and would be written as null, not
// {}.
SchemaType SchemaType::Any() { return SchemaType(Json::object()); }
SchemaType SchemaType::Array(const SchemaType& items) {
  return SchemaType(Json{{"type", "array"}, {"items", items.node_}});
}
SchemaType SchemaType::Map(const SchemaType& values) {
  return SchemaType(Json{{"type", "object"}, {"additionalProperties", values.node_}});
}
// Takes a snapshot: fields added to the record afterwards do not appear in this type.
SchemaType SchemaType::Object(const SchemaRecord& record) { return SchemaType(record.Node()); }

// ---- SchemaRecord ----

SchemaRecord& SchemaRecord::Field(std::string_view json_tag, const SchemaType& type) {
  std::string_view name = json_tag;
  std::string_view options;
  if (size_t comma = json_tag.find(','); comma != std::string_view::npos) {
    name = json_tag.substr(0, comma);
    options = json_tag.substr(comma + 1);
  }
  bool omit_empty = false;
  while (!options.empty()) {
    size_t comma = options.find(',');
    std::string_view option = options.substr(0, comma);
    if (option == "omitempty") omit_empty = true;
    // The test for npos is needed: npos + 1 wraps to 0, so substr would return the same options
    // again and the loop would not end.
    options = comma == std::string_view::npos ? std::string_view() : options.substr(comma + 1);
  }
  properties_.push_back(Property{std::string(name), type.node()});
  if (!omit_empty) required_.emplace_back(name);
  return *this;
}

// The pointer leads into properties_ and is good only until the vector next grows. After Embed it
// is the last copied property.
SchemaRecord::Property* SchemaRecord::Last() {
  if (properties_.empty()) {
    base::Log("tool", "schema: Desc or Enum before any Field is ignored");
    return nullptr;
  }
  return &properties_.back();
}

SchemaRecord& SchemaRecord::Desc(std::string_view description) {
  if (description.empty()) return *this;
  if (Property* p = Last()) p->schema["description"] = std::string(description);
  return *this;
}

SchemaRecord& SchemaRecord::Enum(std::string_view comma_separated) {
  if (comma_separated.empty()) return *this;
  Property* p = Last();
  if (p == nullptr) return *this;
  Json values = Json::array();
  // The exit is in the middle so that the part after the last comma is stored too: " a, b ,c"
  // gives "a", "b", "c". Values stay strings whatever the field's type.
  while (true) {
    size_t comma = comma_separated.find(',');
    values.push_back(std::string(base::TrimSpace(comma_separated.substr(0, comma))));
    if (comma == std::string_view::npos) break;
    comma_separated.remove_prefix(comma + 1);
  }
  p->schema["enum"] = std::move(values);
  return *this;
}

SchemaRecord& SchemaRecord::Embed(const SchemaRecord& other) {
  properties_.insert(properties_.end(), other.properties_.begin(), other.properties_.end());
  required_.insert(required_.end(), other.required_.begin(), other.required_.end());
  return *this;
}

Json SchemaRecord::Node() const {
  Json node = {{"type", "object"}};
  if (!properties_.empty()) {
    Json properties = Json::object();
    // Assigning by name lets a later property replace an earlier one: "shared" as boolean, then as
    // string, ends as string.
    for (const Property& p : properties_) properties[p.name] = p.schema;
    node["properties"] = std::move(properties);
  }
  if (!required_.empty()) node["required"] = required_;
  return node;
}

std::string SchemaRecord::Schema() const {
  base::JsonWriter writer;
  writer.Value(Node());
  // There is no input text to fall back on, so a failed write gives an empty string. The node
  // holds no numbers, so it needs no conversion to doubles.
  if (!writer.status()) return std::string();
  return writer.Take();
}

}  // namespace quorel::tools
