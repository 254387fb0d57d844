/*
 * Checks the cut at the size limit from both sides, the keeping of a partial body after a read
 * error, and the masking of keys. Scripted bodies take the place of a network reply, so the length
 * and the ending are fixed by each test that reads one.
 */
#include "internal/provider/error_body.h"

#include <string>

#include <gtest/gtest.h>

#include "internal/provider/testing/scripted_body.h"

namespace quorel::provider {
namespace {

using testing::ScriptedBody;

TEST(ErrorBodyTest, BodyPastTheLimitIsCutWithANote) {
  // Nine MiB is one MiB over the limit, so the cut has to happen.
  std::string big(9 * 1024 * 1024, 'x');
  ScriptedBody body(big, ScriptedBody::End::kClean, "", 1 << 20);
  std::string got = ReadErrBody(base::Context::Background(), body);
  const std::string kNote = "\n[...тело ответа обрезано: превышен аварийный предел 8388608 байт]";
  ASSERT_EQ(got.size(), kErrBodyEmergencyLimit + kNote.size());
  EXPECT_EQ(got.substr(kErrBodyEmergencyLimit), kNote);
  // The first character other than x sits at the limit, so the kept part is unbroken and the note
  // starts right after it.
  EXPECT_EQ(got.find_first_not_of('x'), kErrBodyEmergencyLimit);
  // Reading stops one byte past the limit.
  EXPECT_EQ(body.consumed(), kErrBodyEmergencyLimit + 1);
}

TEST(ErrorBodyTest, BodyOfExactlyTheLimitIsKeptWhole) {
  ScriptedBody body(std::string(kErrBodyEmergencyLimit, 'y'), ScriptedBody::End::kClean, "",
                    100000);
  std::string got = ReadErrBody(base::Context::Background(), body);
  EXPECT_EQ(got, std::string(kErrBodyEmergencyLimit, 'y'));
}

TEST(ErrorBodyTest, ReadErrorKeepsWhatArrived) {
  ScriptedBody body("{\"error\":\"overloa", ScriptedBody::End::kError, "connection reset", 5);
  EXPECT_EQ(ReadErrBody(base::Context::Background(), body), "{\"error\":\"overloa");
}

TEST(ErrorBodyTest, TextMasksSecrets) {
  std::string text = ErrBodyText(R"({"error":"invalid key sk-proj-abc123def456ghi789"})");
  EXPECT_EQ(text.find("abc123def456"), std::string::npos) << text;
  // The end of the key stays readable although its middle is gone.
  EXPECT_NE(text.find("i789"), std::string::npos) << text;
  EXPECT_EQ(ErrBodyText("plain words"), "plain words");
}

}  // namespace
}  // namespace quorel::provider
