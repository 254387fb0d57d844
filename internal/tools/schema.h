#pragma once
// JSON Schemas of tool arguments: the one canonical byte form in which every
// schema is sent to a model, and a declarative builder that describes an
// argument record field by field. Pure values and functions; thread-compatible.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorel::tools {

// The canonical form of a schema text: compact JSON with object keys sorted by
// bytes at every level, numbers in the shortest form that reads back as the
// same double (whole numbers without a point), and <, >, &, U+2028, U+2029
// inside strings written as \u escapes. Empty text stays empty; text that is
// not valid JSON, or holds a number no double can hold, comes back unchanged.
std::string CanonicalSchema(std::string_view schema);

class SchemaRecord;

// The schema of one value type, as a record field or a list element has it.
class SchemaType {
 public:
  static SchemaType Boolean();  // {"type":"boolean"}
  static SchemaType Integer();  // {"type":"integer"}, any width, signed or not
  static SchemaType Number();   // {"type":"number"}
  static SchemaType String();   // {"type":"string"}
  // A point in time: {"type":"string","format":"date-time"}.
  static SchemaType Time();
  // Any value ({}): raw JSON fields and types without a schema of their own.
  static SchemaType Any();
  // {"type":"array","items":<items>}
  static SchemaType Array(const SchemaType& items);
  // {"type":"object","additionalProperties":<values>}
  static SchemaType Map(const SchemaType& values);
  // A nested record: its object schema.
  static SchemaType Object(const SchemaRecord& record);

  const nlohmann::json& node() const { return node_; }

 private:
  explicit SchemaType(nlohmann::json node) : node_(std::move(node)) {}
  nlohmann::json node_;
};

// An argument record described like a struct with json, desc and enum tags:
//
//   std::string schema = SchemaRecord()
//       .Field("action", SchemaType::String()).Desc("Действие").Enum("add, update, list")
//       .Field("text,omitempty", SchemaType::String()).Desc("Текст задачи")
//       .Schema();
//
// Fields are given in declaration order. `Field` takes the json tag: the
// property name, then comma-separated options; a field is required unless one
// option is exactly "omitempty". `Desc` and `Enum` apply to the field declared
// last: a non-empty description becomes the property's "description"; a
// non-empty enum list is split at commas, each part trimmed, and becomes the
// property's "enum" (for any field type). `Embed` flattens another record into
// this one: its properties are copied (a later property of the same name wins)
// and its required names appended in their order. "properties" and "required"
// appear only when not empty.
class SchemaRecord {
 public:
  SchemaRecord& Field(std::string_view json_tag, const SchemaType& type);
  SchemaRecord& Desc(std::string_view description);
  SchemaRecord& Enum(std::string_view comma_separated);
  SchemaRecord& Embed(const SchemaRecord& other);

  // The object schema as a JSON value.
  nlohmann::json Node() const;
  // The object schema as canonical JSON text.
  std::string Schema() const;

 private:
  struct Property {
    std::string name;
    nlohmann::json schema;
  };
  Property* Last();

  std::vector<Property> properties_;  // in declaration order; names may repeat
  std::vector<std::string> required_;
};

}  // namespace quorel::tools
