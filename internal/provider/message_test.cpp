/*
 * Checks how messages and whole histories become JSON text and are read back, then the token
 * estimate, message equality and AssignMessages. Most tests walk a table of cases and compare
 * whole strings or records, so key order, spacing and error wording are all held fixed. Reading is
 * entered in two ways: with a parsed nlohmann tree, or with text, where ScanMessages may take the
 * input or decline it. One test runs the same texts through ScanMessages, the tree reader and the
 * text reading, and expects them to agree.
 */
#include "internal/provider/message.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/provider/message_scan.h"
#include "internal/provider/raw_json.h"

namespace quorel::provider {
namespace {

// One assistant message with a single call. The id, type and name stay fixed because
// ToolArgumentsAreEmbeddedAsJson spells them out in its expected text, and the estimate cases
// count on none of them adding tokens.
Message AssistantWithCall(std::string arguments) {
  return Message{
      .role = "assistant",
      .tool_calls = {ToolCall{
          .id = "t1", .type = "function", .function = {.name = "read", .arguments = arguments}}}};
}

TEST(MessageJsonTest, WritesDeclaredKeysAndOmitsEmptyOnes) {
  struct Case {
    const char* name;
    Message message;
    std::string_view want;
  };
  // Role and content are written even when empty, the other keys only when set. A denial that is
  // present but blank still gives `{}`, which keeps it apart from no denial. With figures present,
  // usage always carries both counts: input_tokens 7 alone gives an output_tokens of 0, but no
  // elapsed_ms or cost.
  const Case cases[] = {
      {"plain user message", Message{.role = "user", .content = "hi"},
       R"({"role":"user","content":"hi"})"},
      {"empty content is still written", Message{.role = "assistant"},
       R"({"role":"assistant","content":""})"},
      {"images are never stored",
       Message{
           .role = "user", .content = "look", .images = {{.mime = "image/png", .data = "AAAA"}}},
       R"({"role":"user","content":"look"})"},
      {"every field in declared order",
       Message{
           .role = "tool",
           .content = "refused",
           .reasoning_content = "why",
           .images = {{.data = "AAAA"}},
           .signature = "sig",
           .tool_call_id = "t1",
           .tool_calls = {{.id = "x", .type = "function", .function = {"f", R"({"a":1})"}}},
           .name = "write",
           .denied = ToolDenied{.tool = "write", .reason = "outside_workspace", .path = "/etc/x"},
           .internal = true},
       R"({"role":"tool","content":"refused","reasoning_content":"why","signature":"sig",)"
       R"("tool_call_id":"t1","tool_calls":[{"id":"x","type":"function","function":{"name":"f",)"
       R"("arguments":{"a":1}}}],"name":"write","denied":{"tool":"write",)"
       R"("reason":"outside_workspace","path":"/etc/x"},"internal":true})"},
      {"empty denial record is kept", Message{.role = "tool", .denied = ToolDenied{}},
       R"({"role":"tool","content":"","denied":{}})"},
      {"html characters escaped in text", Message{.role = "user", .content = "a<b>&c"},
       R"({"role":"user","content":"a\u003cb\u003e\u0026c"})"},
      {"an answer's figures after everything else",
       Message{.role = "assistant",
               .content = "ok",
               .internal = true,
               .figures = AnswerFigures{
                   .input_tokens = 1200, .output_tokens = 34, .elapsed_ms = 2500, .cost = 0.0125}},
       R"({"role":"assistant","content":"ok","internal":true,)"
       R"("usage":{"input_tokens":1200,"output_tokens":34},"elapsed_ms":2500,"cost":0.0125})"},
      {"figures without time or cost keep the tokens",
       Message{.role = "assistant", .figures = AnswerFigures{.input_tokens = 7}},
       R"({"role":"assistant","content":"","usage":{"input_tokens":7,"output_tokens":0}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToJson(c.message), c.want);
  }
}

TEST(MessageJsonTest, ToolArgumentsAreEmbeddedAsJson) {
  struct Case {
    std::string arguments;
    std::string_view want_arguments;
  };
  // Arguments that are one whole JSON value are embedded as that value, other text becomes a JSON
  // string, and empty text becomes null. The strings holding a NUL need their explicit length:
  // without the 4, `{}\0x` would be cut to `{}` and pass as valid JSON.
  const Case cases[] = {
      // Compacted, key order and number spelling kept, HTML characters escaped.
      {"{\n  \"path\": \"a<b>.txt\",\n  \"n\": 1.50, \"all\": true\n}",
       R"({"path":"a\u003cb\u003e.txt","n":1.50,"all":true})"},
      {R"({"z":1,"a":[1, 2]})", R"({"z":1,"a":[1,2]})"},
      {R"({"s":"keep  spaces\tand \"quotes\""})", R"({"s":"keep  spaces\tand \"quotes\""})"},
      {"{\"sep\":\"\xE2\x80\xA8\"}", R"({"sep":"\u2028"})"},
      {"", "null"},
      // Not JSON: kept as a string so nothing is lost.
      {R"({"path": "a.t)", R"("{\"path\": \"a.t")"},
      // A NUL after a whole value: not one JSON value, so kept as text.
      {std::string("{}\0x", 4), R"("{}\u0000x")"},
      {std::string("\"a\"\0\"\\", 6), R"("\"a\"\u0000\"\\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    std::string want = R"({"role":"assistant","content":"","tool_calls":[{"id":"t1",)"
                       R"("type":"function","function":{"name":"read","arguments":)" +
                       std::string(c.want_arguments) + "}}]}";
    EXPECT_EQ(ToJson(AssistantWithCall(c.arguments)), want);
  }
}

// The arguments here are already compact and spelled as the reader dumps them. That matters for
// the byte comparison: reading parses and dumps arguments again, so a number written `1.50` would
// come back as `1.5` and the second text would differ from the first.
TEST(MessageJsonTest, HistoryRoundTripsByteForByte) {
  std::vector<Message> history = {
      {.role = "system", .content = "be brief"},
      {.role = "user", .content = "Привет, <world> & \"you\"\n"},
      {.role = "assistant",
       .content = "",
       .reasoning_content = "need a file",
       .tool_calls = {{.id = "c1", .type = "function", .function = {"read", R"({"z":"1","a":2})"}},
                      {.id = "c2", .type = "function", .function = {"list", "{}"}}}},
      {.role = "tool", .content = "text", .tool_call_id = "c1", .name = "read"},
      {.role = "tool",
       .content = "no",
       .tool_call_id = "c2",
       .name = "list",
       .denied = ToolDenied{.tool = "list", .reason = "sensitive_path", .detail = "d"}},
      {.role = "assistant", .content = "done", .signature = "s", .internal = true},
      {.role = "assistant",
       .content = "итог",
       .figures = AnswerFigures{
           .input_tokens = 40, .output_tokens = 12, .elapsed_ms = 1834, .cost = 0.000123}},
  };
  const std::string stored = ToJson(history);
  base::Result<std::vector<Message>> back = MessagesFromJson(std::string_view(stored));
  ASSERT_TRUE(back.has_value()) << back.error().What();
  EXPECT_EQ(*back, history);
  // Equal records alone would not show a change in key order or escaping, so the text is compared
  // as well.
  EXPECT_EQ(ToJson(*back), stored);
}

TEST(MessageJsonTest, HistoryWithJunkAfterArgumentsReadsBack) {
  // Arguments of a model's tool call that hold a whole value, a NUL byte and
  // more: stored as text, the history still reads back.
  for (std::string arguments :
       {std::string("{}\0x", 4), std::string("\"a\"\0\"\\", 6), std::string("[1]\0", 4)}) {
    SCOPED_TRACE(base::Quote(arguments));
    const std::string stored = ToJson(std::vector<Message>{AssistantWithCall(arguments)});
    EXPECT_EQ(stored.find('\0'), std::string::npos);
    base::Result<std::vector<Message>> back = MessagesFromJson(std::string_view(stored));
    ASSERT_TRUE(back.has_value()) << back.error().What();
    ASSERT_EQ(back->size(), 1u);
    ASSERT_EQ((*back)[0].tool_calls.size(), 1u);
    EXPECT_EQ(ToJson(*back), stored);
  }
}

TEST(MessageJsonTest, ArgumentKeyOrderSurvivesTextReadingOnly) {
  const std::string stored =
      R"([{"role":"assistant","content":"","tool_calls":[{"id":"a","type":"function",)"
      R"("function":{"name":"f","arguments":{"z":1,"a":{"y":2,"b":3}}}}]}])";
  auto ordered = MessagesFromJson(std::string_view(stored));
  ASSERT_TRUE(ordered.has_value()) << ordered.error().What();
  EXPECT_EQ((*ordered)[0].tool_calls[0].function.arguments, R"({"z":1,"a":{"y":2,"b":3}})");

  // nlohmann::json keeps object members sorted by key, so the order z, a is already lost before
  // the reader sees the tree. Only text reading can preserve it, at nested levels too.
  auto sorted = MessagesFromJson(nlohmann::json::parse(stored));
  ASSERT_TRUE(sorted.has_value());
  EXPECT_EQ((*sorted)[0].tool_calls[0].function.arguments, R"({"a":{"b":3,"y":2},"z":1})");
}

TEST(MessageJsonTest, ReadingIgnoresUnknownKeysAndNulls) {
  auto m = MessageFromJson(nlohmann::json::parse(
      R"({"role":"user","content":null,"images":[{"data":"AAAA"}],"extra":{"x":1},)"
      R"("tool_calls":null,"denied":null,"internal":false})"));
  ASSERT_TRUE(m.has_value()) << m.error().What();
  // Nulls leave the fields at their defaults, and `images` is passed over like the unknown
  // `extra`, so only the role remains.
  EXPECT_EQ(*m, (Message{.role = "user"}));

  auto call = ToolCallFromJson(nlohmann::json::parse(
      R"({"id":"x","type":"function","function":{"name":"f","arguments":null}})"));
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->function.arguments, "");
  // A string argument (written by an older tool) stays the string's JSON text.
  call = ToolCallFromJson(nlohmann::json::parse(R"({"function":{"arguments":"{\"a\":1}"}})"));
  ASSERT_TRUE(call.has_value());
  // The string is not unwrapped into the object it contains. The quotes and backslashes belong to
  // the value, so writing it again gives the same JSON string.
  EXPECT_EQ(call->function.arguments, R"("{\"a\":1}")");
}

TEST(MessageJsonTest, ReadingRefusesValuesOfTheWrongType) {
  struct Case {
    std::string_view json;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"role":5})", R"(message: field "role": cannot use a number as a string)"},
      {R"({"role":"user","tool_calls":{}})",
       R"(message: field "tool_calls": cannot use an object as an array)"},
      {R"({"role":"tool","denied":"no"})", "tool denial: cannot use a string as an object"},
      {R"({"role":"tool","internal":"yes"})",
       R"(message: field "internal": cannot use a string as a bool)"},
      {R"({"tool_calls":[{"function":{"name":1}}]})",
       R"(tool call function: field "name": cannot use a number as a string)"},
      {R"([1])", "message: cannot use an array as an object"},
      {R"({"role":"assistant","usage":5})", "answer usage: cannot use a number as an object"},
      {R"({"role":"assistant","usage":{"input_tokens":"many"}})",
       R"(answer usage: field "input_tokens": cannot use a string as an integer)"},
      {R"({"role":"assistant","elapsed_ms":"2s"})",
       R"(message: field "elapsed_ms": cannot use a string as an integer)"},
      {R"({"role":"assistant","cost":"$1"})",
       R"(message: field "cost": cannot use a string as a number)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto m = MessageFromJson(nlohmann::json::parse(c.json));
    ASSERT_FALSE(m.has_value());
    // The prefix names the innermost record that failed: a bad function name is reported by "tool
    // call function", not by "message". Changing a record's label or a type's wording therefore
    // breaks these cases.
    EXPECT_EQ(m.error().What(), c.want);
    EXPECT_TRUE(m.error().Is(base::kInvalidArgument));
  }
}

TEST(MessageJsonTest, HistoryReadingNamesTheBadElement) {
  // Elements are counted from zero, so the fault in the second message is reported as messages[1],
  // in front of the message's own error.
  auto bad = MessagesFromJson(std::string_view(R"([{"role":"user"},{"content":[]}])"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().What(),
            R"(messages[1]: message: field "content": cannot use an array as a string)");

  auto not_json = MessagesFromJson(std::string_view("[{"));
  ASSERT_FALSE(not_json.has_value());
  // Only the prefix is compared, as the rest of the wording comes from the parser.
  EXPECT_TRUE(not_json.error().What().starts_with("invalid JSON: "));

  // A stored null is a valid, empty history. ScanMessages declines it, so this result comes from
  // the general reader.
  auto empty = MessagesFromJson(std::string_view("null"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(MessageJsonTest, InvalidUtf8InStoredTextIsRepairedNotRefused) {
  // The byte FF cannot occur in UTF-8 and is replaced by U+FFFD, the bytes EF BF BD. The space
  // after `\xFF` also ends the escape in the C++ literal: a `b` directly behind it would be taken
  // as another hex digit.
  auto m = MessagesFromJson(std::string_view("[{\"role\":\"user\",\"content\":\"a\xFF b\"}]"));
  ASSERT_TRUE(m.has_value()) << m.error().What();
  EXPECT_EQ((*m)[0].content, "a\xEF\xBF\xBD b");
}

TEST(MessageJsonTest, ArgumentsNestedTooDeeplyAreRefused) {
  // Twice the limit of 10000 levels, with the brackets balanced, so depth is the only reason to
  // refuse it.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  const std::string stored =
      R"([{"role":"assistant","tool_calls":[{"function":{"arguments":)" + deep + "}}]}]";
  auto m = MessagesFromJson(std::string_view(stored));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().What(), "invalid JSON: nested deeper than 10000 levels");
}

// The fast history reader must give exactly what the general reader gives,
// or decline: compare it with the ordered tree reader on the corners.
TEST(MessageJsonTest, FastHistoryReadingMatchesTheGeneralReader) {
  struct Case {
    const char* name;
    std::string json;
    bool scanned;  // the fast reader takes it (else it declines)
  };
  // Each text is chosen for a rule both readers must share: the last of two equal keys wins, null
  // empties a field, numbers are dumped alike. The arguments include 18446744073709551615, the
  // largest unsigned 64-bit value, and a 30-digit number that no longer fits an integer. The 1500
  // nested arrays stay below the 10000-level limit.
  const Case cases[] = {
      {"empty history", "[]", true},
      {"null message reads as empty", "[null,{}]", true},
      {"unknown keys of every kind are skipped",
       R"([{"role":"user","x":{"a":[1,{"b":null}]},"y":[[]],"z":1.5e3,"content":"c"}])", true},
      {"a repeated key: the last value counts, null empties it",
       R"([{"role":"a","role":"b","content":"x","content":null,"internal":true,"internal":null}])",
       true},
      {"repeated tool_calls and function replace the earlier ones",
       R"([{"tool_calls":[{"id":"1"}],"tool_calls":[{"id":"2","function":{"name":"f",)"
       R"("arguments":{"q":1}},"function":{"name":"g"}}]}])",
       true},
      {"escapes in keys and values",
       R"([{"r\u006fle":"us\u0065r","content":"\"\\\/\b\f\n\r\t\u0000 \ud83d\ude00 \u2028"}])",
       true},
      {"arguments keep their order and are dumped as the general reader dumps them",
       R"([{"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"f",)"
       R"("arguments":{"z":1,"a":{"y":2.50,"b":1E2,"c":-0,"d":18446744073709551615,)"
       R"("e":"<&>\u00e9\u2028","f":[true,false,null]}}}}]}])",
       true},
      {"string and scalar arguments",
       R"([{"tool_calls":[{"function":{"arguments":"{\"a\":1}"}},{"function":{"arguments":7}},)"
       R"({"function":{"arguments":null}},{"function":null},null]}])",
       true},
      {"denied, then null", R"([{"denied":{"tool":"t","reason":"r","path":"p","detail":"d"}},)"
       R"({"denied":{"tool":"t"},"denied":null}])",
       true},
      {"whitespace around values", " [ { \"role\" : \"user\" } ] \n", true},
      {"a number too large for 64 bits in the arguments",
       R"([{"tool_calls":[{"function":{"arguments":{"n":123456789012345678901234567890}}}]}])",
       true},
      {"an answer's figures, and a message of an older version without them",
       R"([{"role":"assistant","content":"a","usage":{"input_tokens":40,"output_tokens":12,)"
       R"("total_tokens":52},"elapsed_ms":1834,"cost":1.5e-4},{"role":"assistant","content":"b"},)"
       R"({"role":"assistant","usage":null,"elapsed_ms":null,"cost":null},)"
       R"({"role":"assistant","cost":0.5}])",
       true},
      {"figures of a wrong type", R"([{"role":"assistant","elapsed_ms":1.5}])", false},
      {"a repeated figure key", R"([{"role":"assistant","cost":0.5,"cost":null}])", false},
      {"a history that is null", "null", false},
      {"a wrong type", R"([{"role":"user"},{"content":[]}])", false},
      {"a message that is not an object", "[1]", false},
      {"text after the history", R"([{"role":"user"}] [])", false},
      {"deep arguments",
       R"([{"tool_calls":[{"function":{"arguments":)" + std::string(1500, '[') +
           std::string(1500, ']') + "}}]}]",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::vector<Message>> fast = ScanMessages(c.json);
    // Checked in both directions: a fast reader that declined everything would still agree with
    // the general one, and one that accepted too much could hide an error.
    EXPECT_EQ(fast.has_value(), c.scanned);
    base::Result<nlohmann::ordered_json> tree = ParseOrderedJson(c.json);
    // A text that does not parse carries its parse error on, so failures can be compared as well
    // as messages.
    base::Result<std::vector<Message>> general =
        tree ? MessagesFromJson(*tree) : base::Result<std::vector<Message>>(tree.error());
    // The text reading must match the tree whether the scan took the text or declined it.
    base::Result<std::vector<Message>> read = MessagesFromJson(std::string_view(c.json));
    ASSERT_EQ(read.has_value(), general.has_value());
    if (!general) {
      EXPECT_EQ(read.error().What(), general.error().What());
      // With an error there are no messages to compare, and dereferencing either result would be
      // invalid.
      continue;
    }
    EXPECT_EQ(*read, *general);
    if (fast) {
      EXPECT_EQ(*fast, *general);
    }
  }
}

TEST(MessageTest, EstimatedTokens) {
  struct Case {
    const char* name;
    Message message;
    int64_t want;
  };
  // The expected values fit total bytes / 4 + 1, rounded down, with 0 for no bytes: 7 bytes give 1
  // + 1 = 2, and 4 + 4 + 8 + 4 = 20 bytes give 5 + 1 = 6. AssistantWithCall gives 2 for its 4
  // argument bytes; counting the name `read` too would make it 3.
  Case cases[] = {
      {"seven bytes of content", Message{.content = "1234567"}, 2},
      {"empty message", Message{}, 0},
      {"four bytes of tool arguments only", AssistantWithCall("{\"\"}"), 2},
      {"content, reasoning and arguments add up",
       Message{.content = "abcd",
               .reasoning_content = "efgh",
               .tool_calls = {{.function = {"f", "12345678"}}, {.function = {"g", "1234"}}}},
       6},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.message.EstimatedTokens(), c.want);
    // The first call must leave its result in cached_tokens, and the second must return the same
    // number with that memo in place.
    EXPECT_EQ(c.message.cached_tokens, c.want);
    EXPECT_EQ(c.message.EstimatedTokens(), c.want);
  }
}

// Fields are changed directly, with no call to reset the memo, so the estimate has to notice the
// new lengths itself: 4 bytes give 2, 40 give 11, none give 0.
TEST(MessageTest, EstimateFollowsChangedLengths) {
  Message m{.content = "1234"};
  EXPECT_EQ(m.EstimatedTokens(), 2);
  m.content = std::string(40, 'x');
  EXPECT_EQ(m.EstimatedTokens(), 11);
  m.content.clear();
  EXPECT_EQ(m.EstimatedTokens(), 0);
}

TEST(MessageTest, EqualityIgnoresTheMemo) {
  Message a{.role = "user", .content = "12345"};
  // Copied before the estimate, so only `a` gets a filled memo.
  Message b = a;
  a.EstimatedTokens();
  EXPECT_EQ(a, b);
  b.content = "other";
  EXPECT_NE(a, b);
}

TEST(AssignMessagesTest, CopiesOnlyWhatDiffersAndEndsEqual) {
  const std::vector<Message> from = {{.role = "user", .content = "first"},
                                     AssistantWithCall(R"({"p":1})"),
                                     {.role = "tool", .content = "result", .tool_call_id = "t1"},
                                     {.role = "assistant", .content = "done"}};
  struct Case {
    std::string name;
    std::vector<Message> to;
  };
  std::vector<Message> edited = from;
  // The new arguments have the same length as the old, so comparing lengths alone would leave the
  // stale text in place.
  edited[1].tool_calls[0].function.arguments = R"({"p":2})";
  edited[2].content += " and more";
  std::vector<Message> longer = from;
  // One message more than the source, so the surplus tail has to be dropped.
  longer.push_back({.role = "user", .content = "removed later"});
  const Case kCases[] = {
      {"empty", {}},
      {"a shorter prefix", {from[0], from[1]}},
      {"edited in place", edited},
      {"longer", longer},
      {"unrelated", {{.role = "system", .content = "x"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Message> to = c.to;
    AssignMessages(to, from);
    EXPECT_EQ(to, from);
  }
  // An equal message keeps its own memo; a differing one takes the source's.
  std::vector<Message> memo_from = from;
  // Sources and targets hold different numbers, 7 against 5, so a memo copied over an equal
  // message would show.
  memo_from[0].cached_fingerprint = std::make_shared<FingerprintMemo>(FingerprintMemo{7});
  memo_from[3].cached_fingerprint = std::make_shared<FingerprintMemo>(FingerprintMemo{9});
  std::vector<Message> to = from;
  to[0].cached_fingerprint = std::make_shared<FingerprintMemo>(FingerprintMemo{5});
  to[3].content = "other";
  AssignMessages(to, memo_from);
  EXPECT_EQ(to[0].cached_fingerprint->fingerprint, 5u);
  // Compares the pointers, not the numbers: the copied message shares the source's memo object.
  EXPECT_EQ(to[3].cached_fingerprint, memo_from[3].cached_fingerprint);
}

}  // namespace
}  // namespace quorel::provider
