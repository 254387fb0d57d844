/*
 * Pins the exact JSON text of the stream and chat records by way of ToJson. Each case fills a few
 * fields of a record and compares the whole string, so a missing key, an extra key or a changed
 * key order makes it fail.
 */
#include "internal/agent/stream_result.h"

#include <gtest/gtest.h>

namespace quorel::agent {
namespace {

TEST(StreamResultJsonTest, EveryFieldIsLeftOutWhenEmpty) {
  EXPECT_EQ(ToJson(StreamResult{}), "{}");
  StreamResult err;
  err.error = "boom";
  err.code = "stream_cut";
  EXPECT_EQ(ToJson(err), R"({"error":"boom","code":"stream_cut"})");
  StreamResult run;
  run.tool_run = ToolRunStatus{.id = "c1", .name = "read", .action = "a.txt", .status = "running"};
  EXPECT_EQ(ToJson(run),
            R"({"tool_run":{"id":"c1","name":"read","action":"a.txt","status":"running"}})");
  // Shows both sides of the receipt's rule: risk, input_preview, error and session_id are empty
  // and vanish, while the two counters stay at 0.
  StreamResult receipt;
  receipt.tool_receipt = ToolReceiptStatus{.id = "c1", .name = "read", .status = "ok"};
  EXPECT_EQ(ToJson(receipt),
            R"({"tool_receipt":{"id":"c1","name":"read","status":"ok","duration_ms":0,)"
            R"("output_chars":0}})");
  // Neither output nor error is set, so denied follows the name directly.
  StreamResult out;
  out.tool_out = ToolOutputStatus{
      .id = "c1",
      .name = "read",
      .denied = provider::ToolDenied{.tool = "read", .reason = "outside_workspace"}};
  EXPECT_EQ(ToJson(out), R"({"tool_output":{"id":"c1","name":"read","denied":)"
                         R"({"tool":"read","reason":"outside_workspace"}}})");
  StreamResult fork;
  fork.fork = ForkInfo{.session_id = "new", .parent_id = "old"};
  EXPECT_EQ(ToJson(fork), R"({"fork":{"session_id":"new","parent_id":"old"}})");
  // The chat record is the exception to the test's name: the empty tool_calls list and the zero
  // usage are still written.
  ChatResult chat;
  chat.message.role = "assistant";
  chat.message.content = "hi";
  chat.done = true;
  EXPECT_EQ(ToJson(chat), R"({"message":{"role":"assistant","content":"hi"},"tool_calls":[],)"
                          R"("usage":{"input_tokens":0,"output_tokens":0},"done":true})");
}

}  // namespace
}  // namespace quorel::agent
