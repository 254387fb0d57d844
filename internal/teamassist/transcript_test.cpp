/*
 * Checks how a room's stored events become the rows an assistant reads, and how what it cannot see
 * is counted. The first tests call the text, budget and ranking helpers on literal input. The
 * PrepareContext tests work on a room from the fixture: MakeRoom sets the read policy, Save stores
 * events under explicit sequence numbers, and PrepareContext then returns rows together with a
 * Coverage whose counts have to agree with them.
 */
#include "internal/teamassist/transcript.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/teamassist/testing/room_fixture.h"

namespace quorel::teamassist {
namespace {

using ::testing::ElementsAre;

// Repeats a Cyrillic letter that takes two bytes in UTF-8, so the budgets below hold only if
// length is counted in characters: Runes(7990) is 15980 bytes.
std::string Runes(size_t n, std::string_view rune = "ж") {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += rune;
  return out;
}

TEST(FormatBytesTest, Units) {
  struct Case {
    int64_t n;
    std::string_view want;
  };
  // Division rounds down at each unit: 1048575 is one byte short of a megabyte and gives 1023, and
  // 5000000 / 1048576 = 4.77 gives 4.
  const Case cases[] = {{0, "0 байт"},          {1023, "1023 байт"}, {1024, "1 КБ"},
                        {1048575, "1023 КБ"},   {1048576, "1 МБ"},   {5000000, "4 МБ"}};
  for (const Case& c : cases) EXPECT_EQ(FormatBytes(c.n), c.want) << c.n;
}

TEST(FileSummaryLineTest, NameOrId) {
  teamproto::RoomEvent e;
  e.file_id = "f1";
  e.file_mime = "image/png";
  e.file_size = 2048;
  EXPECT_EQ(FileSummaryLine(e), "[файл] f1 (image/png, 2 КБ)");
  e.file_name = "plan.png";
  EXPECT_EQ(FileSummaryLine(e), "[файл] plan.png (image/png, 2 КБ)");
}

TEST(IndentContinuationTest, LineBreaksCannotStartALine) {
  // The pair \r\n counts as one break and gets one indent, while a lone \r breaks too. A message
  // therefore cannot imitate a row of its own.
  EXPECT_EQ(IndentContinuation("a\nb\r\nc\rd"), "a\n    b\n    c\n    d");
  EXPECT_EQ(IndentContinuation("plain"), "plain");
}

TEST(TokenizeTest, LowerCaseRunsOfLettersAndDigits) {
  EXPECT_THAT(Tokenize("Встреча в 10:00, ВСТРЕЧА! x-y"),
              ElementsAre("встреча", "в", "10", "00", "встреча", "x", "y"));
  EXPECT_TRUE(Tokenize(" ?! ").empty());
}

TEST(CoverageReasonTest, ShownOfTotalAndHidden) {
  EXPECT_EQ(CoverageReason({.total = 5, .shown = 2, .hidden_by_policy = 3}),
            "ассистенту доступно 2 из 5 сообщений (скрыто политикой комнаты: 3)");
  // Shown equals total here, so a count would read 2 of 2 and explain nothing; the general wording
  // is used instead.
  EXPECT_EQ(CoverageReason({.total = 2, .shown = 2, .undecoded = 1}),
            "часть сообщений ассистенту недоступна");
}

TEST(TrimTailTest, KeepsTheNewestRowsThatFit) {
  std::vector<ContextRow> rows = {{"a", Runes(10)}, {"b", Runes(7990)}, {"c", Runes(10)}};
  // 7990 + 10 is exactly 8000, so the bound is inclusive and author names are not counted; a would
  // make it 8010. The walk goes from the newest row, yet the result is in time order.
  EXPECT_THAT(TrimTail(rows, 8000), ElementsAre(rows[1], rows[2]));
  // The walk stops at the first row that does not fit, even if an older one would.
  rows = {{"a", Runes(1)}, {"b", Runes(8000)}, {"c", Runes(5)}};
  EXPECT_THAT(TrimTail(rows, 8000), ElementsAre(rows[2]));
  // A newest row alone over the budget: nothing.
  EXPECT_TRUE(TrimTail({{"a", "x"}, {"b", Runes(8001)}}, 8000).empty());
}

TEST(RankByQueryTest, RelevanceOrderWithinTheBudget) {
  // Lengths in characters: c 3015, a 3011, d 106, together 6132, so each row with a matching token
  // fits into 8000.
  const std::vector<ContextRow> rows = {
      {"a", "про бюджет " + Runes(3000)},          // one token
      {"b", "ничего " + Runes(3000)},              // none
      {"c", "бюджет и релиз " + Runes(3000)},      // two tokens
      {"d", "релиз " + Runes(100)},                // one token, short
  };
  // c (both tokens) first; a and d have one token each (same score, earlier
  // first); a would pass the budget after c, d still fits; b has no token.
  EXPECT_THAT(RankByQuery("Бюджет релиз?", rows, 8000), ElementsAre(rows[2], rows[0], rows[3]));
}

TEST(RankByQueryTest, NoMatchingRowGivesAllRowsInTimeOrder) {
  const std::vector<ContextRow> rows = {{"a", Runes(5000)}, {"b", Runes(5000)}};
  // The budget is not applied to this fallback: the two rows are 10000 characters together and
  // both come back.
  EXPECT_EQ(RankByQuery("вопрос", rows, 8000), rows);
  EXPECT_EQ(RankByQuery("?!", rows, 8000), rows);
  // One row: ln(1) = 0, every score is 0.
  const std::vector<ContextRow> one = {{"a", "вопрос " + Runes(9000)}};
  EXPECT_EQ(RankByQuery("вопрос", one, 8000), one);
}

class PrepareContextTest : public testing::RoomFixture {};

TEST_F(PrepareContextTest, EditsAndDeletesFoldOnlyByTheTargetsAuthor) {
  MakeRoom("enabled");
  auto first = Save(FromPeer(1, "text", "Встреча в 10:00?"));
  auto mine = Save(Mine(2, "text", "Да, буду."));
  auto gone = Save(FromPeer(3, "text", "удалю это"));
  teamproto::RoomEvent f = FromPeer(4, "file", "");
  f.file_name = "plan.pdf";
  f.file_mime = "application/pdf";
  f.file_size = 2048;
  auto file = Save(f);
  Save(FromPeer(5, "edit", "Встреча в 10:30?", first.id));
  Save(FromPeer(6, "edit", "Встреча в 11:00?", first.id));
  // Mine, of the peer's message: not mine to change.
  Save(Mine(7, "edit", "подделка", first.id));
  Save(Mine(8, "delete", "", file.id));
  Save(FromPeer(9, "delete", "", gone.id));
  // The author matches here, but a file has no text to edit; its row keeps plan.pdf.
  Save(FromPeer(10, "edit", "новое имя", file.id));
  Save(Mine(11, "reaction", "👍"));

  auto ctx = PrepareContext(*store_, room_id_, {}, "");
  ASSERT_TRUE(ctx.has_value()) << ctx.error().What();
  ASSERT_EQ(ctx->rows.size(), 3u);
  EXPECT_EQ(ctx->rows[0], (ContextRow{other(), "Встреча в 11:00?"}));
  EXPECT_EQ(ctx->rows[1], (ContextRow{me(), "Да, буду."}));
  EXPECT_EQ(ctx->rows[2], (ContextRow{other(), "[файл] plan.pdf (application/pdf, 2 КБ)"}));
  // Eleven events were saved, but edits, deletions and the reaction are not messages, and the
  // deleted text leaves the total too: the first text, mine and the file remain.
  EXPECT_EQ(ctx->coverage, (Coverage{.total = 3, .available = 3, .shown = 3}));
}

TEST_F(PrepareContextTest, MentionsOnlyCountsTheHiddenAndExplains) {
  MakeRoom("mentions_only");
  Save(FromPeer(1, "text", "не мне"));
  teamproto::RoomEvent mention = FromPeer(2, "text", "@Анна глянь");
  mention.mentions = {me()};
  ASSERT_TRUE(peer_.crypto->Sign(mention).has_value());
  Save(mention);
  Save(Mine(3, "text", "моё"));
  Save(FromPeer(4, "text", "тоже не мне"));
  auto ctx = PrepareContext(*store_, room_id_, {}, "");
  ASSERT_TRUE(ctx.has_value());
  ASSERT_EQ(ctx->rows.size(), 2u);
  EXPECT_EQ(ctx->rows[0].text, "@Анна глянь");
  EXPECT_EQ(ctx->rows[1].text, "моё");
  const Coverage& c = ctx->coverage;
  EXPECT_EQ(c.total, 4);
  // The mention and my own text, which is visible without mentioning anyone; with the two hidden
  // ones they make up the total of 4.
  EXPECT_EQ(c.available, 2);
  EXPECT_EQ(c.hidden_by_policy, 2);
  EXPECT_TRUE(c.partial);
  EXPECT_EQ(c.notice,
            "Переписка показана не полностью: ассистенту доступно 2 из 4 сообщений (скрыто "
            "политикой комнаты: 2). Выводы о числе участников и полноте обсуждения могут быть "
            "неверны.");
}

TEST_F(PrepareContextTest, UnknownKindsAndUnopenableBodiesAreCounted) {
  MakeRoom("enabled");
  Save(FromPeer(1, "poll", "?"));
  Save(FromPeer(2, "text", "видно"));
  // Sealed for a third member only: I cannot open it.
  teamchat::testing::Identity third;
  teamproto::RoomEvent e = FromPeer(3, "text", "");
  e.body = "не для меня";
  ASSERT_TRUE(peer_.crypto->Encrypt(e, {third.AsMember(room_id_)}).has_value());
  // The plaintext goes only after sealing; if saved with the event it could be read without
  // opening the payload.
  e.body.clear();
  Save(e);
  auto ctx = PrepareContext(*store_, room_id_, {}, "");
  ASSERT_TRUE(ctx.has_value());
  ASSERT_EQ(ctx->rows.size(), 1u);
  // The poll is counted only in unknown_kind. The total of 2 is the readable text and the sealed
  // one, both allowed by the policy, but only one could be shown.
  EXPECT_EQ(ctx->coverage, (Coverage{.total = 2,
                                     .available = 2,
                                     .shown = 1,
                                     .undecoded = 1,
                                     .unknown_kind = 1,
                                     .partial = true,
                                     .notice = "Переписка показана не полностью: ассистенту "
                                               "доступно 1 из 2 сообщений. Выводы о числе "
                                               "участников и полноте обсуждения могут быть "
                                               "неверны."}));
}

TEST_F(PrepareContextTest, MessagesAreMaskedBeforeTheModelSeesThem) {
  MakeRoom("enabled");
  Save(FromPeer(1, "text", "ключ sk-abcdefgh12 и путь /home/anna/x"));
  auto ctx = PrepareContext(*store_, room_id_, {}, "");
  ASSERT_TRUE(ctx.has_value());
  ASSERT_EQ(ctx->rows.size(), 1u);
  EXPECT_EQ(ctx->rows[0].text, "ключ [redacted] и путь [redacted]");
}

TEST_F(PrepareContextTest, FetchesThreeTimesTheLimitAtLeastSixty) {
  MakeRoom("enabled");
  for (int i = 1; i <= 70; ++i) Save(Mine(i, "text", std::to_string(i)));
  auto ctx = PrepareContext(*store_, room_id_, {.limit = 10}, "");
  ASSERT_TRUE(ctx.has_value());
  // 3 * 10 = 30 is raised to 60, so the newest 60 of 70 are read, from 11 to 70.
  EXPECT_EQ(ctx->coverage.total, 60);
  EXPECT_EQ(ctx->rows.front().text, "11");
  ctx = PrepareContext(*store_, room_id_, {.limit = 30}, "");
  ASSERT_TRUE(ctx.has_value());
  // 3 * 30 = 90 is more than the room holds, so all 70 come.
  EXPECT_EQ(ctx->coverage.total, 70);
  ctx = PrepareContext(*store_, room_id_, {.since_seq = 65}, "");
  ASSERT_TRUE(ctx.has_value());
  // since_seq is exclusive: 66 to 70.
  EXPECT_EQ(ctx->coverage.total, 5);
}

}  // namespace
}  // namespace quorel::teamassist
