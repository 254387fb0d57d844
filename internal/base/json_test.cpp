/*
 * Pins down the exact text the JSON writer produces and the exact values and messages the parser
 * and the argument decoder return. Most tests walk a table of inputs and wanted results, naming
 * the current row with SCOPED_TRACE so that a failure shows which row broke. Writer tests go
 * either through ToJson for whole values or through a JsonWriter driven call by call, where str(),
 * status() and Take() are compared. Decoder tests parse an object once with ArgsDecoder::Parse,
 * then read fields into variables whose starting values show whether a read changed them. The
 * tests share no mutable state, and error wording is compared literally, so rewording a message
 * means changing it here too.
 */
#include "internal/base/json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorel::base {
namespace {

using Json = nlohmann::json;

// Rows hold ready-made Json values, so they check the writer's formatting apart from its
// call-by-call interface. A braced list whose elements are all pairs starting with a string
// becomes an object, while {true, false, nullptr} becomes an array.
TEST(JsonWriterTest, ValuesAsGoWritesThem) {
  struct Case {
    std::string_view name;
    Json value;
    std::string_view want;
  };
  const Case kCases[] = {
      {"object keys sorted", Json{{"b", 1}, {"a", {true, false, nullptr}}, {"c", "x"}},
       R"({"a":[true,false,null],"b":1,"c":"x"})"},
      {"keys sorted by bytes", Json{{"é", 1}, {"Z", 2}, {"a", 3}}, R"({"Z":2,"a":3,"é":1})"},
      {"empty containers", Json{{"o", Json::object()}, {"a", Json::array()}}, R"({"a":[],"o":{}})"},
      {"html escaped", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"short escapes", "a\"b\\c\nd\re\tf\bg\fh", R"("a\"b\\c\nd\re\tf\bg\fh")"},
      {"other control bytes", std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"line separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"invalid UTF-8",
       "a\xff"
       "b\xe2\x82",
       R"("a\ufffdb\ufffd\ufffd")"},
      {"other scripts as is", "Привет 日本 😀", "\"Привет 日本 😀\""},
      {"keys escaped too", Json{{"<k>", "v"}}, R"({"\u003ck\u003e":"v"})"},
      {"double 1", 1.0, "1"},
      {"double 1.5", 1.5, "1.5"},
      {"double 0.1", 0.1, "0.1"},
      {"double sum", 0.1 + 0.2, "0.30000000000000004"},
      {"negative zero", -0.0, "-0"},
      {"1e20 plain", 1e20, "100000000000000000000"},
      {"1e21 exponent", 1e21, "1e+21"},
      {"1e-6 plain", 1e-6, "0.000001"},
      {"1e-7 exponent", 1e-7, "1e-7"},
      {"small exponent", -1.5e-10, "-1.5e-10"},
      {"large exponent", 1.5e300, "1.5e+300"},
      {"denormal", 5e-324, "5e-324"},
      {"big double", 123456789012345678.0, "123456789012345680"},
      {"2^60 shortest digits", 0x1p60, "1152921504606847000"},
      {"-2^60 shortest digits", -0x1p60, "-1152921504606847000"},
      {"2^53 exact", 0x1p53, "9007199254740992"},
      {"1e20 minus a step", 99999999999999983616.0, "99999999999999980000"},
      {"integer stays exact", int64_t{123456789012345678}, "123456789012345678"},
      {"int64 min", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {"uint64 max", std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {"binary as base64", Json::binary({'h', 'i', '!', '?'}), R"("aGkhPw==")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToJson(c.value), c.want);
  }
}

// The option covers only <, > and &. U+2028 is still escaped with it off, which the raw string
// literal on the right spells as a backslash, a u and four digits.
TEST(JsonWriterTest, HtmlEscapingCanBeTurnedOff) {
  JsonOptions options;
  options.escape_html = false;
  EXPECT_EQ(ToJson("<a>&\u2028", options), R"("<a>&\u2028")");
}

// Characters that need a look of their own, each with its escapes.
struct EscapePiece {
  // A std::string rather than a view of a literal, so a piece can hold a NUL byte given with its
  // length.
  std::string text;
  std::string want;       // with HTML escaped
  std::string want_bare;  // without
  // Pieces marked false are skipped by the test of long valid text, because one bad byte would
  // make the whole text invalid.
  bool valid = true;      // valid UTF-8
};
// Neighbours of the escaped characters are included to catch matches that are too wide. U+2027 and
// U+202A are E2 80 A7 and E2 80 AA, sharing two bytes with the separators E2 80 A8 and E2 80 A9,
// and must come out unchanged. \xd0 is a lead byte without its continuation, and \xff cannot occur
// in UTF-8 at all.
const EscapePiece kEscapePieces[] = {
    {"\"", R"(\")", R"(\")"},
    {"\\", R"(\\)", R"(\\)"},
    {"\n", R"(\n)", R"(\n)"},
    {"\t", R"(\t)", R"(\t)"},
    {std::string("\x00", 1), R"(\u0000)", R"(\u0000)"},
    {"\x1f", R"(\u001f)", R"(\u001f)"},
    {" ", " ", " "},
    {"<", R"(\u003c)", "<"},
    {">", R"(\u003e)", ">"},
    {"&", R"(\u0026)", "&"},
    {"\x7f", "\x7f", "\x7f"},
    {"д", "д", "д"},
    {"€", "€", "€"},  // E2 82 AC: the separators' lead byte, no separator
    {"\u2027", "\u2027", "\u2027"},
    {"\u202a", "\u202a", "\u202a"},
    {"\u2028", R"(\u2028)", R"(\u2028)"},
    {"\u2029", R"(\u2029)", R"(\u2029)"},
    {"😀", "😀", "😀"},
    {"\xd0", R"(\ufffd)", R"(\ufffd)", false},
    {"\xff", R"(\ufffd)", R"(\ufffd)", false},
};

// Every character that needs a look of its own is escaped wherever it falls
// among plain ones, in short strings and in long ones alike.
TEST(JsonWriterTest, EscapesWhereverTheyFall) {
  JsonOptions bare;
  bare.escape_html = false;
  std::string long_text;
  std::string long_want = "\"";
  std::string long_want_bare = "\"";
  for (const EscapePiece& piece : kEscapePieces) {
    // The piece slides through a fixed 17 plain bytes: at 3 there are 3 a's before it and 14 b's
    // after it. At least one b follows in each round, so a cut-off lead byte is tested before a
    // plain character, not at the end of the text.
    for (size_t at = 0; at < 17; ++at) {
      SCOPED_TRACE(piece.want + " at " + std::to_string(at));
      const std::string before(at, 'a');
      const std::string after(17 - at, 'b');
      EXPECT_EQ(ToJson(before + piece.text + after), "\"" + before + piece.want + after + "\"");
      EXPECT_EQ(ToJson(before + piece.text + after, bare),
                "\"" + before + piece.want_bare + after + "\"");
    }
  }
  // The size is checked only after a full round of pieces, so the text ends somewhat above 204800
  // bytes. The wanted texts grow in step with it and get their closing quote only in the
  // comparisons below. Since the invalid pieces are in here too, this is long text that is not
  // valid UTF-8.
  while (long_text.size() < (size_t{200} << 10)) {
    for (const EscapePiece& piece : kEscapePieces) {
      long_text += "plain text " + piece.text;
      long_want += "plain text " + piece.want;
      long_want_bare += "plain text " + piece.want_bare;
    }
  }
  EXPECT_EQ(ToJson(long_text), long_want + "\"");
  EXPECT_EQ(ToJson(long_text, bare), long_want_bare + "\"");
}

// Long valid text takes a path of its own (checked as UTF-8 whole, then
// searched in blocks): every escape, and every lead byte of the separators'
// block, at every offset of a block and at the text's ends.
TEST(JsonWriterTest, LongValidTextEscapesAsShortTextDoes) {
  JsonOptions bare;
  bare.escape_html = false;
  const std::string filler = "текст and text ";  // both one- and two-byte characters
  // Grows by whole copies of the filler, so no two-byte character is cut: 15 copies of 20 bytes
  // make exactly 300. Nothing in it needs escaping, so the wanted text can reuse it as it is.
  std::string pad;
  while (pad.size() < 300) pad += filler;
  for (const EscapePiece& piece : kEscapePieces) {
    if (!piece.valid) continue;
    // The a's shift everything after them by one byte per round, moving the first piece and the
    // two-byte characters across 40 alignments.
    for (size_t at = 0; at < 40; ++at) {
      SCOPED_TRACE(piece.want + " at " + std::to_string(at));
      const std::string before(at, 'a');
      // With no a's in front, the piece is the very first character; a second copy is always the
      // last, where a search has no bytes left to look ahead.
      const std::string text = before + piece.text + pad + piece.text;
      EXPECT_EQ(ToJson(text), "\"" + before + piece.want + pad + piece.want + "\"");
      EXPECT_EQ(ToJson(text, bare), "\"" + before + piece.want_bare + pad + piece.want_bare + "\"");
    }
  }
  // An invalid byte anywhere in a long text: the whole text takes the
  // careful path, and only that byte changes.
  const std::string broken = pad + "\xd0" + pad + "\u2028";
  // The pad after \xd0 starts with another lead byte, not a continuation, so just the one byte is
  // replaced. The trailing U+2028 shows that escaping still works to the end after the bad byte.
  EXPECT_EQ(ToJson(broken, bare), "\"" + pad + R"(\ufffd)" + pad + R"(\u2028")");
}

// Goes through the type dispatch behind Field: literals and strings as text, a null const char*
// and an empty optional as null, a filled optional by its inner type. Bool is tested before the
// integers there, otherwise true would be written as 1.
TEST(JsonWriterTest, FieldsInDeclaredOrder) {
  JsonWriter w;
  std::optional<int> none;
  const char* text = "t";
  const char* no_text = nullptr;
  // The fields z, a, s stay in call order, whereas the nlohmann value under "j" comes out with its
  // keys sorted. The raw value keeps both its key order and its spaces. Key("list") is followed by
  // an array opened by hand, which counts as that key's value.
  w.BeginObject()
      .Field("z", 1)
      .Field("a", "x")
      .Field("s", std::string("y"))
      .Field("c", text)
      .Field("cn", no_text)
      .Field("m", true)
      .Field("n", none)
      .Field("o", std::optional<int>(3))
      .Field("d", 2.5)
      .Field("u", uint64_t{7})
      .Field("j", Json{{"b", 1}, {"a", 2}})
      .FieldRaw("raw", R"({"b": 1, "a": [1, 2]})")
      .Key("list")
      .BeginArray()
      .Int(-1)
      .String("two")
      .Null()
      .EndArray()
      .EndObject();
  EXPECT_TRUE(w.status().has_value());
  EXPECT_EQ(
      w.Take(),
      R"({"z":1,"a":"x","s":"y","c":"t","cn":null,"m":true,"n":null,"o":3,"d":2.5,"u":7,"j":{"a":2,"b":1},)"
      R"("raw":{"b": 1, "a": [1, 2]},"list":[-1,"two",null]})");
  // Take hands over the text, so a second reader of the same writer sees nothing.
  EXPECT_EQ(w.str(), "");
}

TEST(JsonWriterTest, RawValues) {
  struct Case {
    std::string_view raw;
    std::string_view want;
  };
  // Two outcomes meet here. Valid JSON is embedded untouched, so 1.50 keeps its zero and "<x>" is
  // not HTML-escaped. Anything else becomes a JSON string under the usual escapes, including two
  // values in a row, a truncated object and a value followed by a NUL. Rows with a NUL give their
  // length explicitly, or the view would end at it.
  const Case kCases[] = {
      {R"({"b": 1,  "a": 2})", R"({"b": 1,  "a": 2})"},
      {"  [1,2] \n", "[1,2]"},
      {"1.50", "1.50"},
      {R"("<x>")", R"("<x>")"},
      {"", "null"},
      {" \n\t", "null"},
      {"not json", R"("not json")"},
      {R"({"a":)", R"("{\"a\":")"},
      {"[1] [2]", R"("[1] [2]")"},
      {std::string_view("{}\0x", 4), R"("{}\u0000x")"},
      {std::string_view("{}\0", 3), R"("{}\u0000")"},
      {"\"\xff\"", R"("\"\ufffd\"")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.raw);
    JsonWriter w;
    // Wrapping the value in an array checks that the text around it stays intact as well.
    w.BeginArray().Raw(c.raw).EndArray();
    EXPECT_EQ(w.Take(), fmt::format("[{}]", c.want));
  }
}

TEST(JsonWriterTest, IndentLikeMarshalIndent) {
  JsonOptions options;
  options.indent = "  ";
  // {1, 2} becomes an array because its first element is not a string, while {{"e", "f"}} becomes
  // an object with one member.
  const Json v = {{"a", {1, 2}}, {"b", Json::object()}, {"c", Json::array()}, {"d", {{"e", "f"}}}};
  EXPECT_EQ(ToJson(v, options),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"e\": \"f\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(ToJson(Json::object(), options), "{}");
  EXPECT_EQ(ToJson(5, options), "5");

  // A prefix starts every line but the first; raw values keep their layout.
  options.prefix = ">";
  // Each new line is the prefix followed by one tab per level, so the closing brace at level 0
  // gets the prefix alone. The raw object stays on one line although the writer is indenting.
  options.indent = "\t";
  JsonWriter w(options);
  w.BeginObject().Field("a", 1).FieldRaw("r", "{\"x\":[1,2]}").EndObject();
  EXPECT_EQ(w.Take(), "{\n>\t\"a\": 1,\n>\t\"r\": {\"x\":[1,2]}\n>}");
}

// Both bad numbers turn into null, but status() keeps the first problem, so the infinity after the
// NaN does not replace its message. ToJson returns only text, so there the null is the one visible
// sign.
TEST(JsonWriterTest, NonFiniteNumbersBecomeNullAndAreReported) {
  JsonWriter w;
  w.BeginArray().Double(1).Double(std::nan("")).Double(INFINITY).EndArray();
  EXPECT_EQ(w.str(), "[1,null,null]");
  ASSERT_FALSE(w.status().has_value());
  EXPECT_EQ(w.status().error().What(), "json: unsupported value: NaN");
  EXPECT_EQ(ToJson(Json{{"x", -INFINITY}}), R"({"x":null})");
}

TEST(JsonWriterTest, MisuseKeepsTheOutputValid) {
  {
    JsonWriter w;
    // The value without a key is written under an empty key, which keeps the object well formed.
    w.BeginObject().String("x").EndObject();
    EXPECT_EQ(w.str(), R"({"":"x"})");
    EXPECT_EQ(w.status().error().What(), "json: value in an object without a key");
  }
  {
    JsonWriter w;
    // A key left without a value gets null before the object closes.
    w.BeginObject().Key("a").EndObject();
    EXPECT_EQ(w.str(), R"({"a":null})");
    EXPECT_FALSE(w.status().has_value());
  }
  {
    JsonWriter w;
    // Two mistakes in a row: the key inside an array is dropped, and EndObject closes the array
    // with the bracket it was opened with. The status names the key, being the first problem.
    w.BeginArray().Key("a").Int(1).EndObject();
    EXPECT_EQ(w.str(), "[1]");
    EXPECT_EQ(w.status().error().What(), "json: key outside an object");
  }
  {
    JsonWriter w;
    // Nothing was misused here; status() reports the array that is still open and how many levels
    // are.
    w.BeginArray().Int(1);
    EXPECT_EQ(w.status().error().What(), "json: unfinished value (1 open)");
  }
}

TEST(JsonTest, ParseJson) {
  Result<Json> ok = ParseJson(R"({"a": [1, 2.5, "x"], "b": null})");
  ASSERT_TRUE(ok.has_value()) << ok.error().What();
  EXPECT_EQ((*ok)["a"][1], 2.5);
  EXPECT_EQ(ToJson(*ok), R"({"a":[1,2.5,"x"],"b":null})");

  // Invalid bytes inside strings read as U+FFFD, as they would be written.
  Result<Json> repaired = ParseJson("\"a\xff\"");
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ(repaired->get<std::string>(), "a\ufffd");

  // Covers no value at all, an unclosed object, a trailing comma, a cut-off literal and a second
  // value after the first. Only the prefix of the message is compared, which leaves the remaining
  // detail free to change.
  for (std::string_view bad : {"", "{", "[1,]", "nul", "{} {}"}) {
    SCOPED_TRACE(bad);
    Result<Json> got = ParseJson(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().What().starts_with("invalid JSON: ")) << got.error().What();
    EXPECT_TRUE(got.error().Is(kInvalidArgument));
  }
}

TEST(JsonTest, ParseJsonReadsLoneSurrogatesAsReplacementCharacters) {
  struct Case {
    std::string_view json;
    std::string want;  // the parsed string
  };
  const Case kCases[] = {
      {R"("cut \ud83d")", "cut \uFFFD"},
      {R"("\ud83d\ud83d")", "\uFFFD\uFFFD"},
      {R"("\udc00 low first")", "\uFFFD low first"},
      {R"("pair \ud83d\ude00 kept")", "pair \U0001F600 kept"},
      {R"("high then other \ud83d\u0041")", "high then other \uFFFDA"},
      {R"("escaped backslash \\ud83d")", "escaped backslash \\ud83d"},
      {R"("quote \" then \ud800")", "quote \" then \uFFFD"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    Result<Json> got = ParseJson(c.json);
    ASSERT_TRUE(got.has_value()) << got.error().What();
    EXPECT_EQ(got->get<std::string>(), c.want);
  }
  // Repair applies to object keys and to nested strings, not just to a top-level string.
  Result<Json> keyed = ParseJson(R"({"name\udfff":["\ud83d"]})");
  ASSERT_TRUE(keyed.has_value());
  EXPECT_EQ(ToJson(*keyed), "{\"name\uFFFD\":[\"\uFFFD\"]}");
}

TEST(JsonTest, ParseJsonLimitsNesting) {
  // Exactly 10000 levels is the last accepted depth; one more is refused with a message of its
  // own.
  const std::string deep_ok = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(ParseJson(deep_ok).has_value());
  const std::string too_deep = std::string(10001, '[') + std::string(10001, ']');
  Result<Json> got = ParseJson(too_deep);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().What(), "invalid JSON: nested deeper than 10000 levels");
  // Brackets inside strings do not count.
  EXPECT_TRUE(ParseJson("\"" + too_deep + "\\\"\"").has_value());
}

TEST(ArgsDecoderTest, ReadsFieldsWithoutRegardToCase) {
  // "Path" and "LIMIT" are found by lower-case names. "Name" comes before "name", so reading
  // "exact" shows that the exact spelling wins over an earlier folded match. The whole number 2 is
  // accepted for a double.
  Result<ArgsDecoder> args = ArgsDecoder::Parse(
      R"({"Path":"a.txt","LIMIT":5,"recursive":true,"Ratio":2,"tags":["x","y"],"extra":{"k":1},
          "Name":"folded","name":"exact","unknown":[1,2,3]})");
  ASSERT_TRUE(args.has_value()) << args.error().What();
  std::string path;
  int limit = 0;
  bool recursive = false;
  double ratio = 0;
  std::vector<std::string> tags;
  Json extra;
  std::string name;
  // Starts filled so that the reset is visible: an absent key empties an optional, where other
  // types would keep their old value.
  std::optional<int> depth = 3;
  std::optional<std::string> title;
  EXPECT_TRUE(args->Get("path", path).has_value());
  EXPECT_TRUE(args->Get("limit", limit).has_value());
  EXPECT_TRUE(args->Get("recursive", recursive).has_value());
  EXPECT_TRUE(args->Get("ratio", ratio).has_value());
  EXPECT_TRUE(args->Get("tags", tags).has_value());
  EXPECT_TRUE(args->Get("extra", extra).has_value());
  EXPECT_TRUE(args->Get("name", name).has_value());
  EXPECT_TRUE(args->Get("depth", depth).has_value());
  EXPECT_TRUE(args->Get("path", title).has_value());
  EXPECT_EQ(path, "a.txt");
  EXPECT_EQ(limit, 5);
  EXPECT_TRUE(recursive);
  EXPECT_EQ(ratio, 2.0);
  EXPECT_EQ(tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(extra, (Json{{"k", 1}}));
  EXPECT_EQ(name, "exact");
  EXPECT_EQ(depth, std::nullopt);
  EXPECT_EQ(title, "a.txt");
  EXPECT_TRUE(args->Has("PATH"));
  EXPECT_FALSE(args->Has("depth"));
}

TEST(ArgsDecoderTest, IntegersMustBeWholeAndInRange) {
  struct Case {
    std::string_view json;
    std::optional<int64_t> want;  // nullopt: an error
    std::string_view error;
  };
  // The target is an int, so 2147483647 and -2147483648 are the last values accepted. 1.0 and 1e3
  // are whole and pass. Errors show the parsed number, not its source spelling: 1e-3 appears as
  // 0.001 and -3e9 as -3000000000. Strings and booleans are not converted.
  const Case kCases[] = {
      {R"({"limit":-3})", -3, ""},
      {R"({"limit":1.0})", 1, ""},
      {R"({"limit":1e3})", 1000, ""},
      {R"({"limit":2147483647})", 2147483647, ""},
      {R"({"limit":-2147483648})", -2147483648, ""},
      {R"({"limit":1.5})", std::nullopt,
       R"(invalid args: field "limit": cannot use 1.5 as an integer)"},
      {R"({"limit":1e-3})", std::nullopt,
       R"(invalid args: field "limit": cannot use 0.001 as an integer)"},
      {R"({"limit":2147483648})", std::nullopt,
       R"(invalid args: field "limit": cannot use 2147483648 as an integer (out of range))"},
      {R"({"limit":-3e9})", std::nullopt,
       R"(invalid args: field "limit": cannot use -3000000000 as an integer (out of range))"},
      {R"({"limit":"5"})", std::nullopt,
       R"(invalid args: field "limit": cannot use a string as an integer)"},
      {R"({"limit":true})", std::nullopt,
       R"(invalid args: field "limit": cannot use a boolean as an integer)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    Result<ArgsDecoder> args = ArgsDecoder::Parse(c.json);
    ASSERT_TRUE(args.has_value());
    int limit = 0;
    Result<> got = args->Get("limit", limit);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().What();
      EXPECT_EQ(limit, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().What(), c.error);
      EXPECT_TRUE(got.error().Is(kInvalidArgument));
    }
  }

  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so reading it exactly proves that
  // integers do not pass through one. The other two members test the limits of unsigned types.
  Result<ArgsDecoder> big = ArgsDecoder::Parse(R"({"n":9007199254740993,"u":-1,"f":1e19})");
  ASSERT_TRUE(big.has_value());
  int64_t n = 0;
  EXPECT_TRUE(big->Get("n", n).has_value());
  EXPECT_EQ(n, 9007199254740993);
  uint32_t u = 0;
  EXPECT_FALSE(big->Get("u", u).has_value());
  // 1e19 lies above the int64_t maximum of about 9.22e18 but below the uint64_t maximum of about
  // 1.84e19, so the same member fails here and succeeds below.
  EXPECT_FALSE(big->Get("f", n).has_value());
  uint64_t f = 0;
  EXPECT_TRUE(big->Get("f", f).has_value());
  EXPECT_EQ(f, 10000000000000000000u);
}

TEST(ArgsDecoderTest, EmptyArgumentsAreAnErrorAndNullIsNoFields) {
  for (std::string_view empty : {"", " \n\t"}) {
    Result<ArgsDecoder> got = ArgsDecoder::Parse(empty);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().What(), "invalid args: empty");
    EXPECT_TRUE(got.error().Is(kInvalidArgument));
  }
  // Surrounding white space is allowed, and null yields an empty object, so later reads treat
  // every field as absent.
  Result<ArgsDecoder> null = ArgsDecoder::Parse(" null ");
  ASSERT_TRUE(null.has_value());
  EXPECT_TRUE(null->object().is_object());
  EXPECT_TRUE(null->object().empty());
}

TEST(ArgsDecoderTest, NullLeavesTheZeroValue) {
  Result<ArgsDecoder> args = ArgsDecoder::Parse(
      R"({"limit":null,"path":null,"flag":null,"tags":null,"opt":null,"any":null})");
  ASSERT_TRUE(args.has_value());
  int limit = 0;
  std::string path;
  bool flag = false;
  // These last three start with non-empty values because null must clear them. The int, string and
  // bool above are left untouched by null, so they stay zero only because they began that way.
  std::vector<std::string> tags = {"old"};
  std::optional<int> opt = 1;
  Json any = 1;
  EXPECT_TRUE(args->Get("limit", limit).has_value());
  EXPECT_TRUE(args->Get("path", path).has_value());
  EXPECT_TRUE(args->Get("flag", flag).has_value());
  EXPECT_TRUE(args->Get("tags", tags).has_value());
  EXPECT_TRUE(args->Get("opt", opt).has_value());
  EXPECT_TRUE(args->Get("any", any).has_value());
  EXPECT_EQ(limit, 0);
  EXPECT_EQ(path, "");
  EXPECT_FALSE(flag);
  EXPECT_TRUE(tags.empty());
  EXPECT_EQ(opt, std::nullopt);
  EXPECT_TRUE(any.is_null());
  // Presence is separate from value: a key holding null still counts.
  EXPECT_TRUE(args->Has("limit"));
}

TEST(ArgsDecoderTest, WrongTypesAreErrors) {
  Result<ArgsDecoder> args = ArgsDecoder::Parse(
      R"({"path":5,"flag":"true","tags":"a","mixed":["a",1],"ratio":"x","opt":[]})");
  ASSERT_TRUE(args.has_value());
  std::string path;
  bool flag = false;
  std::vector<std::string> tags;
  double ratio = 0;
  std::optional<int> opt;
  // Folds success and failure into one string, so that an unexpected success shows up as "ok" in
  // the comparison.
  auto error = [](const Result<>& r) {
    return r.has_value() ? std::string("ok") : r.error().What();
  };
  EXPECT_EQ(error(args->Get("path", path)),
            R"(invalid args: field "path": cannot use a number as a string)");
  EXPECT_EQ(error(args->Get("flag", flag)),
            R"(invalid args: field "flag": cannot use a string as a boolean)");
  EXPECT_EQ(error(args->Get("tags", tags)),
            R"(invalid args: field "tags": cannot use a string as an array)");
  // The message carries the index of the failing element. The first element, "a", decodes well,
  // but elements are collected in a local vector that replaces the target only when all succeed,
  // so tags stays empty.
  EXPECT_EQ(error(args->Get("mixed", tags)),
            R"(invalid args: field "mixed[1]": cannot use a number as a string)");
  EXPECT_EQ(error(args->Get("ratio", ratio)),
            R"(invalid args: field "ratio": cannot use a string as a number)");
  // An optional decodes by its inner type, so the message asks for an integer.
  EXPECT_EQ(error(args->Get("opt", opt)),
            R"(invalid args: field "opt": cannot use an array as an integer)");
  EXPECT_TRUE(tags.empty());  // a failed read leaves the value alone
}

TEST(ArgsDecoderTest, TopLevelMustBeAnObject) {
  struct Case {
    std::string_view json;
    std::string_view error_prefix;
  };
  // Only prefixes are compared because the last row goes on with the parser's own detail, nested
  // behind the decoder's prefix.
  const Case kCases[] = {
      {"[1]", "invalid args: expected a JSON object, got an array"},
      {"\"x\"", "invalid args: expected a JSON object, got a string"},
      {"{", "invalid args: invalid JSON: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    Result<ArgsDecoder> args = ArgsDecoder::Parse(c.json);
    ASSERT_FALSE(args.has_value());
    EXPECT_TRUE(args.error().What().starts_with(c.error_prefix)) << args.error().What();
    EXPECT_TRUE(args.error().Is(kInvalidArgument));
  }
}

}  // namespace
}  // namespace quorel::base
