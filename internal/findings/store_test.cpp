/*
 * Runs Store against real files in a temporary folder. A test puts the JSON a store would find,
 * opens one or more stores, changes records through them, then checks both the returned results
 * and what is left on disk. Files go in before Open, because loading may seed, repair and rewrite
 * them. Stores opened in one test share the folder and the fake clock, so two of them behave like
 * two processes, and times, copy names and the delayed save are predictable.
 */
#include "internal/findings/store.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/fake_clock.h"
#include "internal/base/testing/log_capture.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/findings/errors.h"

namespace quorel::findings {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class StoreTest : public ::testing::Test {
 protected:
  // The expected texts spell out times exactly, so the zone must not depend on the machine. tzset
  // makes the C library take up the changed variable.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // A further call while an earlier store is alive gives a second, independent store over the same
  // files. The store is given a pointer to clock_, so it must not outlive the fixture.
  std::unique_ptr<Store> Open() {
    auto s = std::make_unique<Store>(Store::Options{.dir = dir_ / ".quorel", .clock = &clock_});
    s->Load();
    return s;
  }
  // Writes the text as it is, with no JSON check, so a test can plant broken files.
  void Put(std::string_view file, std::string_view text) {
    dir_.Write(".quorel/" + std::string(file), text);
  }
  std::string Get(std::string_view file) { return dir_.Read(".quorel/" + std::string(file)); }
  // Needs a file that parses; tests that leave a broken file behind compare its text through Get
  // instead.
  json Disk(std::string_view file) { return json::parse(Get(file)); }

  base::testing::TempDir dir_;
  base::testing::FakeClock clock_;
};

// Leaves the id and both times unset for the store to fill in.
RegistryEntry Finding(std::string code, std::string status = "", std::string evidence = "") {
  RegistryEntry e;
  e.code = std::move(code);
  e.status = std::move(status);
  e.evidence = std::move(evidence);
  return e;
}

TEST_F(StoreTest, ANewWorkspaceIsSeededAndWritten) {
  auto s = Open();
  const std::vector<RegistryEntry> entries = s->Entries();
  ASSERT_EQ(entries.size(), 22u);
  EXPECT_EQ(entries[0].code, "ui-rc1");
  EXPECT_TRUE(entries[0].id.empty());
  EXPECT_TRUE(entries[0].created_at.SameInstant(entries[21].updated_at));
  const std::vector<BacklogItem> backlog = s->Backlog();
  ASSERT_EQ(backlog.size(), 24u);
  EXPECT_EQ(backlog.front().id, "b01");
  EXPECT_EQ(backlog.back().id, "b24");
  EXPECT_EQ(Disk("registry.json").size(), 22u);
  // The seeded entries have no ids, so no number has been issued yet.
  EXPECT_EQ(Disk("registry-id-threshold.json")["issued_max"], 0);
  // Pins the layout: two-space indent, the code as the first key and, with the next check, no
  // newline at the end.
  EXPECT_THAT(Get("registry.json"), StartsWith("[\n  {\n    \"code\": \"ui-rc1\",\n"));
  EXPECT_NE(Get("registry.json").back(), '\n');
  auto added = s->AddBacklog(BacklogItem{.title = "t"});
  ASSERT_TRUE(added);
  EXPECT_EQ(added->id, "b25");
}

TEST_F(StoreTest, EmptyListsStayEmptyWhileBlankAndNullFilesAreSeeded) {
  Put("registry.json", "[]");
  // A null counts as no data and brings in the 24 seeded items, while "[]" above is a list
  // somebody emptied and must stay so.
  Put("backlog.json", " null ");
  auto s = Open();
  EXPECT_TRUE(s->Entries().empty());
  EXPECT_EQ(s->Backlog().size(), 24u);
}

TEST_F(StoreTest, AnUnreadableFileIsSetAsideAndNeverWritten) {
  Put("registry.json", "[{\"code\": ");
  // Well-formed JSON but for the byte 0xFF, which UTF-8 never contains, so the reason speaks of
  // the bytes and not of the syntax.
  Put("backlog.json", std::string("[{\"id\":\"b1\",\"title\":\"\xFF\"}]"));
  // Must exist before Open, since the message it looks for is logged during the load.
  base::testing::LogCapture log;
  auto s = Open();
  const StorageState st = s->State();
  EXPECT_EQ(st.registry.state, "не разобран");
  EXPECT_EQ(st.registry.records, 0);
  // The suffix is the fake clock's time, 2026-01-02 03:04:05.
  EXPECT_EQ(st.registry.copy, "registry.json.corrupt-20260102-030405");
  EXPECT_EQ(dir_.Read(".quorel/" + st.registry.copy), "[{\"code\": ");
  EXPECT_THAT(st.backlog.reason, StartsWith("принятые байты не utf-8"));
  EXPECT_TRUE(log.Contains("registry.json НЕ разобран"));

  // Nothing was read from the file, so saving this entry would replace the old contents with a
  // list of one.
  auto refused = s->AddEntry(Finding("x"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrStorageUnreadable));
  EXPECT_THAT(refused.error().What(),
              StartsWith("книга не разобрана: registry.json не разобран ("));
  EXPECT_FALSE(s->AddBacklog(BacklogItem{.title = "t"}));
  // Closing succeeds and still leaves the broken file byte for byte as it was.
  ASSERT_TRUE(s->Close());
  EXPECT_EQ(Get("registry.json"), "[{\"code\": ");
}

TEST_F(StoreTest, BacklogWorksBesideAnUnreadableRegistry) {
  // Valid JSON, but an object where a list is expected, so it counts as unreadable too.
  Put("registry.json", "{}");
  Put("backlog.json", "[]");
  auto s = Open();
  ASSERT_TRUE(s->AddBacklog(BacklogItem{.title = "t"}));
  EXPECT_EQ(Disk("backlog.json").size(), 1u);
  // The save that wrote the backlog had to pass over the registry.
  EXPECT_EQ(Get("registry.json"), "{}");
}

TEST_F(StoreTest, AFolderInPlaceOfAFileIsUnreadableNotFatal) {
  std::filesystem::create_directories(dir_ / ".quorel" / "registry.json");
  auto s = Open();
  EXPECT_EQ(s->State().registry.state, "не разобран");
  // No copy could be made of a folder, so no name is reported; the absent backlog is an ordinary
  // new one.
  EXPECT_EQ(s->State().registry.copy, "");
  EXPECT_EQ(s->State().backlog.state, "ok");
}

TEST_F(StoreTest, LargeAndTruncatedFiles) {
  // 10 MB of findings reads and writes back whole.
  std::string big = "[";
  for (int i = 0; i < 20000; ++i) {
    if (i > 0) big += ",";
    big +=
        R"({"code":"c)" + std::to_string(i) + R"(","symptom":")" + std::string(520, 'x') + R"("})";
  }
  big += "]";
  // Each record has 520 filler bytes, 25 of framing and at least one digit: 20000 * 546 =
  // 10,920,000, above the 10,485,760 asked for here.
  ASSERT_GT(big.size(), 10u << 20);
  Put("registry.json", big);
  Put("backlog.json", R"([{"id":"b01","title":"t")");  // cut off mid-file
  {
    // The block ends this store before the files are compared, so anything it writes on its way
    // out is covered as well.
    auto s = Open();
    EXPECT_EQ(s->State().registry.records, 20000);
    EXPECT_EQ(s->State().backlog.state, "не разобран");
  }
  EXPECT_EQ(Disk("registry.json").size(), 20000u);
  EXPECT_EQ(Get("backlog.json"), R"([{"id":"b01","title":"t")");
}

TEST_F(StoreTest, DuplicateCodesAreRenamedWithoutLosingARecord) {
  // No ids: the load's own save must not let the disk's old copies undo the
  // repair.
  Put("registry.json", R"([
    {"code":"X","symptom":"first","created_at":"2026-01-01T10:00:00Z","updated_at":"2026-01-05T00:00:00Z"},
    {"code":"X","symptom":"second","created_at":"2026-01-01T09:00:00Z"},
    {"code":"X","symptom":"third","created_at":"2026-01-01T09:00:00Z","aliases":["X"]},
    {"code":"X--2","symptom":"other"}])");
  Put("backlog.json",
      R"([{"id":"b01","title":"a"},{"id":"b02","title":"b"},{"id":"b01","title":"c"}])");
  base::testing::LogCapture log;
  auto s = Open();
  // The same checks run on the repaired memory and on a fresh load, which shows that the repair
  // reached the disk.
  for (const auto& entries : {s->Entries(), Open()->Entries()}) {
    ASSERT_EQ(entries.size(), 4u);
    // The earliest created_at keeps the name. "second" and "third" tie at 09:00, so the earlier in
    // the file stays X. X--2 is already held by "other", so "third" becomes X--3, and "first",
    // created at 10:00, comes last and gets X--4. Each renamed record keeps X as an alias, and
    // "third", which had it already, does not get it twice.
    EXPECT_EQ(entries[0].code, "X--4");
    EXPECT_EQ(entries[0].aliases, std::vector<std::string>{"X"});
    EXPECT_EQ(entries[1].code, "X");
    EXPECT_EQ(entries[2].code, "X--3");
    EXPECT_EQ(entries[2].aliases, std::vector<std::string>{"X"});
    EXPECT_EQ(entries[3].code, "X--2");
  }
  EXPECT_TRUE(log.Contains("created_at совпал — имя оставлено за первой по порядку в файле"));
  // The second b01 gets the list's size plus one, 3 + 1, and not b03, the number after the highest
  // in use.
  EXPECT_EQ(s->Backlog()[2].id, "b04");
}

TEST_F(StoreTest, TwoStoresMergeAndHonourDeletions) {
  Put("registry.json", "[]");
  // Both stores load an empty registry, so whatever one knows of the other's entries must come
  // from the disk during a save.
  auto a = Open();
  auto b = Open();
  auto k = a->AddEntry(Finding("K"));
  ASSERT_TRUE(k);
  ASSERT_TRUE(b->AddEntry(Finding("L")));
  EXPECT_EQ(b->Entries().size(), 2u);  // b took K in before adding L
  EXPECT_EQ(b->Entries()[0].id, k->id);
  EXPECT_EQ(b->Entries()[1].code, "L");
  // K was merged in before the number was issued; otherwise both stores would have handed out the
  // same first id.
  EXPECT_NE(b->Entries()[1].id, k->id);

  // A change in b wins over a's older copy once a saves again.
  clock_.Advance(std::chrono::seconds(1));
  RegistryPatch fix;
  fix.symptom = "из b";
  // The clock was moved first because it stands still by itself: without that, this change would
  // carry the same time as a's copy and would not be the newer one.
  ASSERT_TRUE(b->UpdateEntry(k->id, "", fix));
  // Adding an unrelated entry is enough to make a merge with the disk and pick up b's text.
  ASSERT_TRUE(a->AddEntry(Finding("M")));
  EXPECT_EQ(a->Entries()[0].symptom, "из b");

  // Deleted in a: b drops it at its next save instead of writing it back.
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(a->DeleteEntry("K", "", false));
  // A backlog change also brings the registry up to date, so b needs no registry call to learn of
  // the deletion.
  ASSERT_TRUE(b->AddBacklog(BacklogItem{.title = "t"}));
  for (const RegistryEntry& e : b->Entries()) EXPECT_NE(e.code, "K");
  for (const json& e : Disk("registry.json")) EXPECT_NE(e["code"], "K");
  // The deletion leaves a mark of its own. Without one, b's copy of K would look like an entry the
  // disk does not have yet.
  EXPECT_EQ(Disk("registry-tombstones.json").size(), 1u);
}

TEST_F(StoreTest, IdsComeFromTheThreshold) {
  // Only the 3 counts towards the threshold: the 7 belongs to the older form with a class, for
  // which OpaqueIDNumber gives no number.
  Put("registry.json", R"([{"code":"a","id":"QUOREL-0003"},{"code":"b","id":"QUOREL-N2-7"}])");
  {
    auto s = Open();
    EXPECT_EQ(Disk("registry-id-threshold.json")["issued_max"], 3);
    auto e = s->AddEntry(Finding("c"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->id, "QUOREL-0004");
    // Deleting the newest entry does not free its number: the next one is 5, not 4 again.
    ASSERT_TRUE(s->DeleteEntry("QUOREL-0004", "", false));
    EXPECT_EQ(s->AddEntry(Finding("d"))->id, "QUOREL-0005");
  }
  // The file is ahead of every id in the registry, and the file wins: 40 gives 41.
  Put("registry-id-threshold.json", R"({"issued_max": 40})");
  EXPECT_EQ(Open()->AddEntry(Finding("e"))->id, "QUOREL-0041");

  // An empty file, a number given as text and a negative number. Each blocks new ids, since a
  // guessed threshold could issue a number a second time.
  for (const char* bad : {"", R"({"issued_max":"7"})", R"({"issued_max":-1})"}) {
    Put("registry-id-threshold.json", bad);
    auto s = Open();
    auto refused = s->AddEntry(Finding("f"));
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().Is(kErrIDThresholdUnreadable));
    EXPECT_THAT(refused.error().What(), HasSubstr("(файл: "));
    EXPECT_EQ(Get("registry-id-threshold.json"), bad);  // never rewritten
  }
  Put("registry-id-threshold.json", R"({"issued_max":-1})");
  EXPECT_THAT(Open()->AddEntry(Finding("g")).error().What(), HasSubstr("issued_max = -1"));
}

TEST_F(StoreTest, AddingRefusesBadValues) {
  Put("registry.json", R"([{"code":"held","created_at":"2026-01-01T09:00:00Z"},
                           {"code":"ided","id":"QUOREL-0009"}])");
  auto s = Open();
  struct Case {
    RegistryEntry entry;
    const base::ErrorId* id;
    // Empty where comparing the error's id is enough.
    std::string text;
  };
  const auto with = [](auto set) {
    RegistryEntry e;
    set(e);
    return e;
  };
  // Several values miss by little: N11 is one past the range, K15 has a Latin K where the Cyrillic
  // letter is required, and QUOREL-7a has a letter after its digits. In the last case the evidence
  // is blank, which counts as none.
  const Case kCases[] = {
      {with([](auto& e) { e.status = "done"; }), &kErrUnknownStatus,
       "неизвестный статус: допустимо fixed, open, known, unverified, archived (прислано "
       "\"done\")"},
      {with([](auto& e) { e.priority = "urgent"; }), &kErrUnknownPriority, ""},
      {with([](auto& e) { e.kind = "bug"; }), &kErrUnknownKind, ""},
      {with([](auto& e) { e.origin = "mine"; }), &kErrUnknownOrigin, ""},
      {with([](auto& e) { e.class_ = "N11"; }), &kErrUnknownClass, ""},
      {with([](auto& e) { e.subclass = "K15"; }), &kErrUnknownSubclass, ""},
      {with([](auto& e) { e.id = "QUOREL-7a"; }), &kErrBadRegistryID, ""},
      {with([](auto& e) { e.id = "QUOREL-0009"; }), &kErrRegistryIDTaken,
       "registry id уже занят другой записью: \"QUOREL-0009\" (занят записью \"ided\")"},
      {with([](auto& e) { e.code = "held"; }), &kErrCodeTaken,
       "registry code уже занят другой записью: имя \"held\" занято записью id ещё не выдан "
       "(запись старше R3) (создана 2026-01-01T09:00:00Z) — заведите находку под другим именем "
       "или обновите ту запись"},
      {with([](auto& e) {
         e.status = "fixed";
         e.evidence = "  ";
       }),
       &kErrFixedNeedsEvidence, std::string(kErrFixedNeedsEvidence.text)},
  };
  for (const Case& c : kCases) {
    auto r = s->AddEntry(c.entry);
    ASSERT_FALSE(r) << c.id->text;
    EXPECT_TRUE(r.error().Is(*c.id)) << r.error().What();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().What(), c.text);
    }
  }
  // The refused entries left nothing behind in memory.
  EXPECT_EQ(s->Entries().size(), 2u);

  RegistryEntry plain;
  plain.created_at = Stamp::Parse("2020-01-01");
  auto e = s->AddEntry(plain);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, "open");
  EXPECT_EQ(e->priority, "medium");
  // An entry without a code is named by its place: two are held, so this is the third. Its id
  // follows the highest one in use, 9 + 1.
  EXPECT_EQ(e->code, "bug-03");
  EXPECT_EQ(e->id, "QUOREL-0010");
  // The date set by the caller is replaced with the clock's time.
  EXPECT_EQ(e->created_at.Format(), "2026-01-02T03:04:05Z");
}

TEST_F(StoreTest, PatchesFollowTheirRules) {
  // The source of "auto" has a second part after the bar, and the record still counts as
  // automatic.
  Put("registry.json", R"([
    {"code":"auto","source":"diag-auto | front","status":"open","id":"QUOREL-0001"},
    {"code":"QUOREL-0003","id":"QUOREL-0002"},
    {"code":"human","id":"QUOREL-0003","aliases":["old"],"labels":["a"]},
    {"code":"kept","id":"QUOREL-0004","status":"known","evidence":"проверено!"}])");
  auto s = Open();
  const auto patch = [](auto set) {
    RegistryPatch p;
    set(p);
    return p;
  };
  // Automatic findings are out of a person's reach.
  auto r = s->UpdateEntry("auto", "", patch([](auto& p) { p.symptom = "x"; }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "diag-auto записи управляются только авто-конвейером");
  // The second argument says who is asking; as diag-auto the same record can be changed. Zero is
  // an accepted count, while -1 is refused further down.
  EXPECT_TRUE(s->UpdateEntry("auto", "diag-auto", patch([](auto& p) { p.count = 0; })).value());
  // Even diag-auto may not turn its record into a manual one, and the next check shows that it
  // must give a reason for the status "known".
  EXPECT_TRUE(s->UpdateEntry("auto", "diag-auto", patch([](auto& p) { p.source = "manual"; }))
                  .error()
                  .Is(kErrDiagAutoNotEditable));
  EXPECT_TRUE(s->UpdateEntry("auto", "diag-auto", patch([](auto& p) { p.status = "known"; }))
                  .error()
                  .Is(kErrDiagAutoNeedsReason));
  // An address that is one record's id and another's code.
  r = s->UpdateEntry("QUOREL-0003", "", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrRegistryAddressAmbiguous));
  // Field rules.
  EXPECT_TRUE(s->UpdateEntry("human", "", patch([](auto& p) { p.status = ""; }))
                  .error()
                  .Is(kErrUnknownStatus));
  // emplace() makes a list that is present but empty, which asks for clearing, whereas an unset
  // field is left alone. Here that would drop the alias "old", so it is refused; labels may be
  // cleared, as shown below.
  EXPECT_TRUE(s->UpdateEntry("human", "", patch([](auto& p) { p.aliases.emplace(); }))
                  .error()
                  .Is(kErrAliasesLost));
  EXPECT_TRUE(
      s->UpdateEntry("human", "", patch([](auto& p) { p.count = -1; })).error().Is(kErrBadCount));
  EXPECT_TRUE(s->UpdateEntry("human", "", patch([](auto& p) { p.id = "QUOREL-0004"; }))
                  .error()
                  .Is(kErrRegistryIDTaken));
  // Giving a record the id it already has is no conflict.
  EXPECT_TRUE(s->UpdateEntry("human", "", patch([](auto& p) { p.id = "QUOREL-0003"; })).value());
  // A ground needs a text, and its other two fields are not the caller's to fill: the time is set
  // by the store, as the accepted patch below shows.
  for (auto bad :
       {Ground{"", "", {}}, Ground{"x", "was", {}}, Ground{"x", "", Stamp::Parse("2026-01-01")}}) {
    EXPECT_TRUE(
        s->UpdateEntry("human", "", patch([&](auto& p) { p.grounds.emplace()["kind"] = bad; }))
            .error()
            .Is(kErrBadGround));
  }
  // An empty kind is accepted although an empty status was not, and the ground's text is trimmed
  // of outer spaces.
  auto done = s->UpdateEntry("human", "", patch([](auto& p) {
                               p.kind = "";
                               p.labels.emplace();
                               p.grounds.emplace()["kind"] = Ground{"  потому что  ", "", {}};
                             }));
  ASSERT_TRUE(done && done->has_value());
  EXPECT_TRUE((*done)->labels.empty());
  EXPECT_EQ((*done)->grounds["kind"].text, "потому что");
  EXPECT_TRUE((*done)->grounds["kind"].at.set);
  // An unknown address is a successful result holding no entry, not an error.
  EXPECT_FALSE(s->UpdateEntry("nobody", "", {}).value().has_value());

  // History is deleted only by force.
  auto kept = s->DeleteEntry("kept", "", false);
  ASSERT_FALSE(kept);
  // The message counts characters, not bytes: the ten of "проверено!" take 19 bytes in UTF-8.
  EXPECT_THAT(kept.error().What(), HasSubstr("на 10 симв."));
  EXPECT_TRUE(s->DeleteEntry("kept", "", true).value().has_value());
}

TEST_F(StoreTest, CountingAnEventAndTheDebounce) {
  Put("registry.json", "[]");
  auto s = Open();
  RegistryEntry event;
  event.code = "e1";
  event.source = "diag-auto";
  event.symptom = "boom";
  // The id brought by the event is ignored; the entry gets the next one from the threshold.
  event.id = "QUOREL-0999";
  auto first = s->BumpEntry(event);  // no counted save yet: written at once
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->entry.id, "QUOREL-0001");
  EXPECT_EQ(first->entry.status, "open");
  // The longer source does not make it another event: the code matches, so the count grows.
  event.source = "diag-auto | front";
  auto second = s->BumpEntry(event);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->entry.count, 2);
  EXPECT_EQ(Disk("registry.json")[0]["count"], 1);  // the second waits for the timer
  // The timer must already be asleep on the fake clock; time moved before that would not count
  // towards its wait.
  clock_.AwaitSleepers(1);
  clock_.Advance(std::chrono::seconds(2));
  // The save happens on another thread in real time, so poll for up to 500 * 10 ms = 5 s and let
  // the check after the loop decide.
  for (int i = 0; i < 500 && Disk("registry.json")[0]["count"] != 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Disk("registry.json")[0]["count"], 2);

  event.source = "manual";
  event.code = "";
  auto manual = s->BumpEntry(event);
  ASSERT_TRUE(manual);
  EXPECT_TRUE(manual->created);
  EXPECT_EQ(manual->entry.code, "bug-02");
  // Closing writes what the timer would have.
  ASSERT_TRUE(s->Close());
  EXPECT_EQ(Disk("registry.json").size(), 2u);
}

TEST_F(StoreTest, BacklogRules) {
  Put("backlog.json", R"([{"id":"b01","title":"a"},{"id":"b01","title":"b"}])");
  auto s = Open();
  // The repair at load renamed the second b01, but the first still holds the id.
  EXPECT_TRUE(s->AddBacklog(BacklogItem{.id = "b01"}).error().Is(kErrBacklogIDTaken));
  EXPECT_TRUE(
      s->AddBacklog(BacklogItem{.status = "in progress"}).error().Is(kErrUnknownBacklogStatus));
  auto added = s->AddBacklog(BacklogItem{.title = "c"});
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, "todo");
  BacklogPatch bad;
  bad.status = "nope";
  // The item is looked up before the patch is checked, so a bad status for an unknown id reports
  // "not found"; for b01 the same patch is an error.
  EXPECT_FALSE(s->UpdateBacklog("b99", bad).value().has_value());
  EXPECT_TRUE(s->UpdateBacklog("b01", bad).error().Is(kErrUnknownBacklogStatus));
}

TEST_F(StoreTest, AFailedSaveIsReportedAsSuchAndTheChangeWaitsInMemory) {
  Put("registry.json", R"([{"code":"k","id":"QUOREL-0001"}])");
  auto s = Open();
  // The state folder turns into a file: nothing can be written there.
  std::filesystem::remove_all(dir_ / ".quorel");
  dir_.Write(".quorel", "not a folder");
  RegistryPatch p;
  p.symptom = "new";
  auto r = s->UpdateEntry("k", "", p);
  ASSERT_FALSE(r);  // an error, not "not found"
  EXPECT_EQ(s->Entries()[0].symptom, "new");
  // With the blocking file gone, the next save can create the folder again.
  std::filesystem::remove(dir_ / ".quorel");
  ASSERT_TRUE(s->AddBacklog(BacklogItem{.title = "t"}));  // the next save writes both
  EXPECT_EQ(Disk("registry.json")[0]["symptom"], "new");
}

TEST_F(StoreTest, AnotherProcessLeavingBadJSONStopsTheSave) {
  Put("registry.json", "[]");
  auto s = Open();
  // The store loaded a good registry, so its own memory is fine. The save rereads the disk to
  // merge, meets the broken text and stops before overwriting it.
  Put("registry.json", "[oops");
  auto r = s->AddEntry(Finding("k"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), StartsWith("registry: книга на диске не разобрана ("));
  EXPECT_EQ(Get("registry.json"), "[oops");
}

}  // namespace
}  // namespace quorel::findings
