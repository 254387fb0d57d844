/*
 * Runs the task store against real files in temporary folders and renders the prompt block
 * straight from file bytes. Store tests seed a file through the encoder or with raw text, or start
 * without one, then check returned values and often the disk as well, because memory and file can
 * differ after a failed save. The store reads its file on the first operation, so a seed has to be
 * written before that call.
 */
#include "internal/tools/state/todo_store.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/fake_clock.h"
#include "internal/base/testing/log_capture.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text.h"

namespace quorel::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

// Keeps the order of the input, so a match on the result checks the sorting as well as the ids.
std::vector<std::string> Ids(const std::vector<TodoItem>& items) {
  std::vector<std::string> ids;
  for (const TodoItem& item : items) ids.push_back(item.id);
  return ids;
}

// A todo file holding tasks with these ids and statuses.
std::string FileWith(std::vector<std::pair<std::string, std::string>> tasks) {
  std::vector<TodoItem> items;
  for (auto& [id, status] : tasks) {
    // Zero times let a test tell a field the store has touched from one it left alone.
    items.push_back(TodoItem{.id = id,
                             .text = "task " + id,
                             .status = status,
                             .created_at = base::kZeroTime,
                             .updated_at = base::kZeroTime});
  }
  return EncodeTodoFile(items);
}

// Looks only at the folder's own entries. The iteration order is unspecified, so callers rely on
// the count and index the result only when there is exactly one copy.
std::vector<fs::path> CorruptCopies(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("todo.json.corrupt-")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

TEST(TodoStoreTest, FirstAddCreatesTheFileInItsExactForm) {
  base::testing::TempDir dir;
  base::testing::FakeClock clock;
  const fs::path path = dir / ".quorel/todo.json";
  TodoStore store(path, clock);
  EXPECT_FALSE(fs::exists(path));  // nothing happens before the first operation

  base::Result<TodoItem> item = store.Add("  write <tests> & docs \n");
  ASSERT_TRUE(item) << item.error().What();
  EXPECT_EQ(item->id, "1");
  EXPECT_EQ(item->status, "open");
  EXPECT_EQ(item->text, "write <tests> & docs");

  // Taking the expected time from the fake clock makes the byte-for-byte comparison independent of
  // when and in which time zone the test runs.
  const std::string at = base::FormatRfc3339(clock.Now(), base::TimeZone::kLocal);
  EXPECT_EQ(dir.Read(".quorel/todo.json"),
            "{\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"id\": \"1\",\n"
            "      \"text\": \"write \\u003ctests\\u003e \\u0026 docs\",\n"
            "      \"status\": \"open\",\n"
            "      \"created_at\": \"" +
                at +
                "\",\n"
                "      \"updated_at\": \"" +
                at +
                "\"\n"
                "    }\n"
                "  ]\n"
                "}");
  // It reads back the same.
  base::Result<std::vector<TodoItem>> back = DecodeTodoFile(dir.Read(".quorel/todo.json"));
  ASSERT_TRUE(back);
  EXPECT_THAT(*back, ElementsAre(*item));
}

TEST(TodoStoreTest, NextIdFollowsTheLargestNumericId) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> tasks;
    std::string_view want;
  };
  // An id that is not a number counts as 0: with 1, 7 and x the largest is 7, so the next is 8. A
  // leading plus sign is accepted but a leading blank is not, so "+3" and " 9" count as 3 and 0
  // and give 4, not 10. Negative ids never pull the next id below 1.
  const Case cases[] = {
      {{{"1", "open"}, {"7", "done"}, {"x", "open"}}, "8"},
      {{{"x", "open"}}, "1"},
      {{{"-4", "open"}, {"0", "open"}}, "1"},
      {{{"+3", "open"}, {" 9", "open"}}, "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    base::testing::TempDir dir;
    const fs::path path = dir.Write("todo.json", FileWith(c.tasks));
    TodoStore store(path);
    base::Result<TodoItem> item = store.Add("next");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->id, c.want);
  }
}

TEST(TodoStoreTest, UpdateNormalisesTheStatusAndMatchesIdsExactly) {
  base::testing::TempDir dir;
  base::testing::FakeClock clock;
  const fs::path path = dir.Write("todo.json", FileWith({{"3", "open"}}));
  TodoStore store(path, clock);

  // Moving the clock after the store is built shows that the update reads the time when it runs.
  clock.Advance(std::chrono::minutes(5));
  base::Result<TodoItem> done = store.Update("3", " DONE ");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "done");
  EXPECT_EQ(done->updated_at, clock.Now());
  EXPECT_EQ(done->created_at, base::kZeroTime);
  EXPECT_THAT(dir.Read("todo.json"), HasSubstr("\"status\": \"done\""));

  struct Case {
    std::string_view id, status, want;
  };
  // The status is checked before the id: the first case has both wrong and gets the status error.
  // Ids are not trimmed as statuses are, so " 3" does not find task 3.
  const Case failures[] = {
      {"42", "closed", R"(invalid status "closed" (use open|in_progress|done))"},
      {" 3", "open", R"(todo " 3" not found)"},
      {"3", "", R"(invalid status "" (use open|in_progress|done))"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.want);
    base::Result<TodoItem> r = store.Update(c.id, c.status);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.want);
  }
}

TEST(TodoStoreTest, ListOrdersByNumericIdAndCountsOpenTasks) {
  base::testing::TempDir dir;
  // Sorted as text these ids would come out as 10, 2, 9. The open count is 2 because an
  // in_progress task is unfinished too.
  const fs::path path =
      dir.Write("todo.json", FileWith({{"10", "open"}, {"9", "done"}, {"2", "in_progress"}}));
  TodoStore store(path);
  EXPECT_THAT(Ids(store.List()), ElementsAre("2", "9", "10"));
  EXPECT_EQ(store.OpenCount(), 2);
}

TEST(TodoStoreTest, AnUnparsableFileIsKeptAsideBeforeANewListStarts) {
  base::testing::TempDir dir;
  base::testing::LogCapture log;
  const fs::path path = dir.Write(".quorel/todo.json", "{\"items\": [ {\"id\": 1 ");
  TodoStore store(path);
  // This first operation triggers the load and with it the renaming; List has no way to return an
  // error, so the damage shows only in the folder and the log.
  EXPECT_TRUE(store.List().empty());

  const std::vector<fs::path> copies = CorruptCopies(dir / ".quorel");
  ASSERT_EQ(copies.size(), 1u);
  // Read takes a path relative to the temporary folder, hence the conversion. The copy must hold
  // the damaged bytes unchanged.
  EXPECT_EQ(dir.Read(fs::relative(copies[0], dir.path()).string()), "{\"items\": [ {\"id\": 1 ");
  EXPECT_TRUE(log.Contains("[tool] todo: "));
  EXPECT_TRUE(log.Contains(copies[0].string()));

  base::Result<TodoItem> item = store.Add("fresh");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->id, "1");
  // Still one copy: the second operation works on the list in memory and does not set anything
  // aside again.
  EXPECT_EQ(CorruptCopies(dir / ".quorel").size(), 1u);
}

TEST(TodoStoreTest, DamagedContentTable) {
  struct Case {
    std::string_view content;
    bool corrupt;
  };
  // Blank content, null and a missing or null item list all count as an empty list, and the key
  // matches in any letter case. Valid JSON of the wrong shape, or a time that does not parse,
  // counts as corrupt.
  const Case cases[] = {
      {"", false},
      {"  \n", false},
      {"null", false},
      {"{}", false},
      {"{\"ITEMS\": null}", false},
      {"[]", true},
      {"{\"items\": 5}", true},
      {"{\"items\": [{\"created_at\": \"yesterday\"}]}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    base::testing::TempDir dir;
    const fs::path path = dir.Write("todo.json", c.content);
    TodoStore store(path);
    EXPECT_TRUE(store.List().empty());
    // The list is empty in both kinds of case, so the number of set-aside copies is what tells
    // them apart.
    EXPECT_EQ(CorruptCopies(dir.path()).size(), c.corrupt ? 1u : 0u);
  }
}

TEST(TodoStoreTest, AnUnreadableFileFailsChangesAndIsRetried) {
  base::testing::TempDir dir;
  const fs::path path = dir / "todo.json";
  fs::create_directory(path);  // reading a folder fails
  TodoStore store(path);
  EXPECT_FALSE(store.Add("x"));
  // List swallows the read error and returns what is in memory, which is nothing yet.
  EXPECT_TRUE(store.List().empty());
  // A file that cannot be read is not treated as corrupt, so whatever stands at the path stays
  // there.
  EXPECT_TRUE(fs::is_directory(path));

  // A failed read does not count as loaded, so the next operation tries again. The id is 1
  // afterwards because the refused add left no task behind.
  fs::remove(path);
  base::Result<TodoItem> item = store.Add("x");
  ASSERT_TRUE(item) << item.error().What();
  EXPECT_EQ(item->id, "1");
}

TEST(TodoStoreTest, ASaveFailureKeepsTheChangeForTheNextSave) {
  base::testing::TempDir dir;
  TodoStore store(dir / "state/todo.json");
  EXPECT_TRUE(store.List().empty());  // loaded: no file yet
  // A plain file named like the parent folder makes the save fail. The List call above has to come
  // first, so that loading is over and the failure below comes from saving.
  dir.Write("state", "a file where the folder should be");
  ASSERT_FALSE(store.Add("kept in memory"));
  EXPECT_THAT(Ids(store.List()), ElementsAre("1"));

  fs::remove(dir / "state");
  // Each save writes the whole list, so this one also brings task 1 to disk.
  ASSERT_TRUE(store.Add("second"));
  base::Result<std::vector<TodoItem>> saved = DecodeTodoFile(dir.Read("state/todo.json"));
  ASSERT_TRUE(saved);
  EXPECT_THAT(Ids(*saved), ElementsAre("1", "2"));
}

TEST(TodoStoreConcurrentTest, ParallelAddsGetDistinctIdsAndAllReachTheFile) {
  base::testing::TempDir dir;
  const fs::path path = dir / "todo.json";
  TodoStore store(path);
  constexpr int kThreads = 6;
  constexpr int kEach = 10;
  {
    // The inner scope joins the threads: jthread waits in its destructor, so all adds are finished
    // before the file is read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&store, t] {
        for (int i = 0; i < kEach; ++i) {
          EXPECT_TRUE(store.Add("task " + std::to_string(t) + "." + std::to_string(i)));
          (void)store.List();
        }
      });
    }
  }
  base::Result<std::vector<TodoItem>> saved = DecodeTodoFile(dir.Read("todo.json"));
  ASSERT_TRUE(saved);
  std::set<std::string> ids;
  for (const TodoItem& item : *saved) ids.insert(item.id);
  // A repeated id would shrink the set below 6 * 10 = 60.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*ids.rbegin(), "9");  // set order: "1", "10", ... "9"
  // List sorts by number, so 60 comes last here although "9" is last in the set.
  EXPECT_EQ(store.List().back().id, std::to_string(kThreads * kEach));
}

TEST(RenderTodoBlockTest, ShowsAllTasksWhileAnyIsUnfinished) {
  // The ids are out of order on purpose: the block keeps the file order 2, 1, 3, where List would
  // sort. One of the three tasks is unfinished, which gives the count line.
  const std::string one_open = FileWith({{"2", "done"}, {"1", "open"}, {"3", "done"}});
  EXPECT_EQ(RenderTodoBlock(one_open),
            "[Todo: 1 незавершённых из 3]\n"
            "- [done] #2 — task 2\n"
            "- [open] #1 — task 1\n"
            "- [done] #3 — task 3\n"
            "Продолжай выполнять эти задачи в текущем ходе, обновляя статусы через todo-тул "
            "(update). Заверши все, пока не останется только done.");
  // Content that does not decode gives an empty block, just like no content, so a damaged file
  // adds nothing to the prompt.
  for (std::string_view empty : {std::string_view(""), std::string_view(" \n"),
                                 std::string_view("{oops"), std::string_view("{\"items\":[]}")}) {
    EXPECT_EQ(RenderTodoBlock(empty), "") << empty;
  }
  EXPECT_EQ(RenderTodoBlock(FileWith({{"1", "done"}, {"2", "done"}})), "");
}

}  // namespace
}  // namespace quorel::tools
