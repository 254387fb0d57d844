/*
 * Pins the exact bytes of schema text, both for schemas rewritten from given text and for those
 * composed with the builder. Comparisons are against whole strings, so a change in key order,
 * escaping or number format fails even when the JSON still means the same. Two tables go through
 * the rules case by case, and other tests check that canonical text and built schemas pass through
 * CanonicalSchema unchanged.
 */
#include "internal/tools/schema.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace quorel::tools {
namespace {

TEST(CanonicalSchemaTest, RewritesToOneByteForm) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view want;
  };
  // Unchanged cases keep even their spacing, as the blank text and 1e400 show, because the input
  // itself is returned. 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold,
  // and rounds to the even neighbour below. The bytes E2 80 A8 are U+2028 in UTF-8 and come out as
  // an escape, while Cyrillic text stays as it is.
  const Case kCases[] = {
      {"empty stays empty", "", ""},
      {"invalid JSON unchanged", "{\"type\": obj", "{\"type\": obj"},
      {"blank is not JSON", "  \n", "  \n"},
      {"keys sorted at every level, spacing dropped",
       "{\n  \"type\": \"object\",\n  \"properties\": {\"b\": {\"type\": \"string\"}, \"a\": "
       "{\"type\": \"number\", \"description\": \"x\"}}\n}",
       R"({"properties":{"a":{"description":"x","type":"number"},"b":{"type":"string"}},"type":"object"})"},
      {"arrays keep their order", R"({"required": ["z", "a"]})", R"({"required":["z","a"]})"},
      {"whole numbers without a point", R"({"a": 1.0, "b": 1e2, "c": 1.5, "d": -3})",
       R"({"a":1,"b":100,"c":1.5,"d":-3})"},
      {"integers round like doubles", R"({"n": 9007199254740993})", R"({"n":9007199254740992})"},
      {"html characters and separators escaped", "{\"d\": \"a<b>&c\xE2\x80\xA8\"}",
       R"({"d":"a\u003cb\u003e\u0026c\u2028"})"},
      {"unicode kept", R"({"d": "Действие"})", R"({"d":"Действие"})"},
      {"a number no double holds leaves the text unchanged", R"({"n": 1e400})", R"({"n": 1e400})"},
      {"non-object values are canonical too", " [ 3 , true , null ] ", "[3,true,null]"},
  };
  for (const Case& c : kCases) {
    // Names the case in a failure message, as the EXPECT line is the same for the whole table.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CanonicalSchema(c.input), c.want);
  }
}

TEST(CanonicalSchemaTest, SameSchemaInAnyKeyOrderAndSpacingIsByteIdentical) {
  std::string a = CanonicalSchema(
      R"({"type":"object","properties":{"path":{"type":"string","description":"p"},"n":{"type":"number"}},"required":["path"]})");
  std::string b = CanonicalSchema(R"({
    "required" : [ "path" ],
    "properties" : {
      "n" : { "type" : "number" },
      "path" : { "description" : "p", "type" : "string" }
    },
    "type" : "object"
  })");
  EXPECT_EQ(a, b);
  // Canonical text is a fixed point, so a schema may pass through the function more than once
  // without changing.
  EXPECT_EQ(CanonicalSchema(a), a);
}

TEST(SchemaRecordTest, OneRequiredTextFieldWithDescription) {
  std::string schema = SchemaRecord()
                           .Field("query", SchemaType::String())
                           .Desc("what you want to do, in plain words")
                           .Schema();
  // The builder stores "type" before "description", yet the output has them in byte order; the
  // same goes for "required" and "type" at the top.
  EXPECT_EQ(
      schema,
      R"({"properties":{"query":{"description":"what you want to do, in plain words","type":"string"}},"required":["query"],"type":"object"})");
}

TEST(SchemaRecordTest, BuildsByTheRecordRules) {
  struct Case {
    std::string_view name;
    SchemaRecord record;
    std::string_view want;
  };
  // Used as a nested record: its own "required" list stays inside the "inner" property and does
  // not reach the outer one.
  SchemaRecord inner = SchemaRecord().Field("x", SchemaType::Integer());
  // Used for embedding: "shared" is optional here and is declared again as a required string by
  // the record that embeds it.
  SchemaRecord base_fields = SchemaRecord()
                                 .Field("a", SchemaType::String())
                                 .Field("shared,omitempty", SchemaType::Boolean());
  // In the embedding case the properties collected are first, a, shared (boolean), shared
  // (string). The last one wins and carries the description "mine", as Desc applies to it alone.
  // The required names are first, then a from the embedded record, then shared from the later
  // Field; the embedded shared adds none, being omitempty. "omitempty2" does not count as the
  // option, so that field stays required. A raw value with a description has no "type" key at all,
  // since Any starts from an empty object.
  const Case kCases[] = {
      {"no fields", SchemaRecord(), R"({"type":"object"})"},
      {"all omitempty has no required key",
       SchemaRecord()
           .Field("a,omitempty", SchemaType::String())
           .Field("b,omitempty", SchemaType::Number()),
       R"({"properties":{"a":{"type":"string"},"b":{"type":"number"}},"type":"object"})"},
      {"only exact omitempty counts",
       SchemaRecord().Field("a,string,omitempty2", SchemaType::String()),
       R"({"properties":{"a":{"type":"string"}},"required":["a"],"type":"object"})"},
      {"point in time", SchemaRecord().Field("at", SchemaType::Time()),
       R"({"properties":{"at":{"format":"date-time","type":"string"}},"required":["at"],"type":"object"})"},
      {"enum split and trimmed, also on a non-text field",
       SchemaRecord()
           .Field("s", SchemaType::String())
           .Enum(" a, b ,c")
           .Field("n,omitempty", SchemaType::Integer())
           .Enum("1,2"),
       R"({"properties":{"n":{"enum":["1","2"],"type":"integer"},"s":{"enum":["a","b","c"],"type":"string"}},"required":["s"],"type":"object"})"},
      {"empty description and enum add nothing",
       SchemaRecord().Field("s", SchemaType::String()).Desc("").Enum(""),
       R"({"properties":{"s":{"type":"string"}},"required":["s"],"type":"object"})"},
      {"lists, maps, raw values and nested records",
       SchemaRecord()
           .Field("tags", SchemaType::Array(SchemaType::String()))
           .Field("env,omitempty", SchemaType::Map(SchemaType::String()))
           .Field("raw,omitempty", SchemaType::Any())
           .Desc("anything")
           .Field("inner,omitempty", SchemaType::Object(inner)),
       R"({"properties":{"env":{"additionalProperties":{"type":"string"},"type":"object"},"inner":{"properties":{"x":{"type":"integer"}},"required":["x"],"type":"object"},"raw":{"description":"anything"},"tags":{"items":{"type":"string"},"type":"array"}},"required":["tags"],"type":"object"})"},
      {"embedded record is flattened, later property wins, required appended",
       SchemaRecord()
           .Field("first", SchemaType::String())
           .Embed(base_fields)
           .Field("shared", SchemaType::String())
           .Desc("mine"),
       R"({"properties":{"a":{"type":"string"},"first":{"type":"string"},"shared":{"description":"mine","type":"string"}},"required":["first","a","shared"],"type":"object"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Schema is const and builds its text anew from the stored fields, so it can be called on the
    // constant records of the table.
    EXPECT_EQ(c.record.Schema(), c.want);
  }
}

TEST(SchemaRecordTest, GeneratedSchemaIsAlreadyCanonical) {
  // The fields are given out of byte order and contain '<' and '&', so both sorting and escaping
  // have work to do before the text can equal its canonical form.
  std::string schema = SchemaRecord()
                           .Field("b<", SchemaType::String())
                           .Desc("x & y")
                           .Field("a", SchemaType::Number())
                           .Schema();
  EXPECT_EQ(CanonicalSchema(schema), schema);
  // Escaping applies to property names as well as to values. The equality above would still hold
  // if neither path escaped the name, so the escape is looked for directly.
  EXPECT_NE(schema.find(R"("b\u003c")"), std::string::npos);
}

}  // namespace
}  // namespace quorel::tools
