// Several processes on one registry folder: ids stay unique, nothing added is
// lost, and a process killed mid-save leaves files that still parse.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"
#include "internal/findings/store.h"

namespace quorel::findings {
namespace {

// Runs `body` in a child process; returns its pid.
template <class F>
pid_t Spawn(F body) {
  // The child leaves through _exit even when the body returns, so it never goes on into the
  // parent's half of the test or runs the test program's exit handlers.
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  return pid;
}

// Returns the raw wait status, not the exit code, so callers must decode it with WIFEXITED and
// WEXITSTATUS.
int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(StoreProcessTest, TwoProcessesAddingAndDeletingLoseNothing) {
  base::testing::TempDir dir;
  const std::filesystem::path state = dir / ".quorel";
  dir.Write(".quorel/registry.json", "[]");
  constexpr int kRounds = 150;
  std::vector<pid_t> children;
  for (const char* who : {"p", "q"}) {
    children.push_back(Spawn([&, who] {
      Store s({.dir = state});
      s.Load();
      std::ofstream deleted(dir / (std::string(who) + ".deleted"));
      for (int i = 0; i < kRounds; ++i) {
        RegistryEntry e;
        e.code = std::string(who) + std::to_string(i);
        // Each step fails with its own exit code (2, 3 or 4), because an assertion failing in the
        // child would not reach the parent.
        if (!s.AddEntry(e)) ::_exit(2);
        // Every fifth round deletes the code added two rounds earlier: i = 4 removes "p2", i = 9
        // removes "p7", 30 per process. Only this process deletes that code, so finding none is a
        // failure too.
        if (i % 5 == 4) {
          const std::string gone = std::string(who) + std::to_string(i - 2);
          auto d = s.DeleteEntry(gone, "", false);
          if (!d || !d->has_value()) ::_exit(3);
          deleted << gone << "\n";
        }
      }
      // The _exit(4) below runs no destructors, so the list is flushed before it.
      deleted.flush();
      if (!s.Close()) ::_exit(4);
    }));
  }
  for (pid_t pid : children) {
    const int status = Wait(pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::set<std::string> deleted;
  for (const char* who : {"p", "q"}) {
    std::ifstream in(dir / (std::string(who) + ".deleted"));
    for (std::string line; std::getline(in, line);) deleted.insert(line);
  }
  // A fresh store sees only what reached the folder, not any child's memory.
  Store s({.dir = state});
  s.Load();
  std::set<std::string> codes;
  std::set<std::string> ids;
  for (const RegistryEntry& e : s.Entries()) {
    EXPECT_TRUE(codes.insert(e.code).second) << "twice: " << e.code;
    EXPECT_TRUE(ids.insert(e.id).second) << "id twice: " << e.id;
    EXPECT_FALSE(deleted.contains(e.code)) << "came back: " << e.code;
  }
  for (const char* who : {"p", "q"}) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string code = std::string(who) + std::to_string(i);
      // With the check above that no deleted code came back, each code must be in exactly one of
      // the two sets.
      EXPECT_TRUE(codes.contains(code) || deleted.contains(code)) << "lost: " << code;
    }
  }
}

TEST(StoreProcessTest, ReportsAndCountsFromFourProcessesAreAllKept) {
  base::testing::TempDir dir;
  const std::filesystem::path state = dir / ".quorel";
  dir.Write(".quorel/registry.json", "[]");
  constexpr int kProcesses = 4;
  constexpr int kReports = 200;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(Spawn([&, p] {
      Store s({.dir = state});
      s.Load();
      for (int i = 0; i < kReports; ++i) {
        // A report without a code gets the next free one.
        RegistryEntry report;
        report.source = "manual";
        // The store picks the code, so the symptom, such as "report 2/17", is what identifies a
        // report afterwards.
        report.symptom = "report " + std::to_string(p) + "/" + std::to_string(i);
        if (!s.BumpEntry(report)) ::_exit(2);
        // Every process counts the same error.
        RegistryEntry event;
        event.code = "shared-error";
        event.source = "diag-auto";
        event.symptom = "boom";
        if (!s.BumpEntry(event)) ::_exit(3);
      }
      // Counted saves are debounced, so the last events may still be only in memory; closing
      // writes them and turns a failed write into exit code 4.
      if (!s.Close()) ::_exit(4);
    }));
  }
  for (pid_t pid : children) {
    const int status = Wait(pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  Store s({.dir = state});
  s.Load();
  std::map<std::string, int> reports;
  std::set<std::string> codes;
  int64_t shared = 0;
  int shared_records = 0;
  for (const RegistryEntry& e : s.Entries()) {
    EXPECT_TRUE(codes.insert(e.code).second) << "code twice: " << e.code;
    if (e.code == "shared-error") {
      shared += e.count;
      ++shared_records;
    } else {
      ++reports[e.symptom];
    }
  }
  EXPECT_EQ(shared_records, 1);
  // Four processes with 200 events each must sum to 800 on the single shared record; a merge that
  // overwrote counts would give less.
  EXPECT_EQ(shared, kProcesses * kReports);
  EXPECT_EQ(reports.size(), size_t{kProcesses * kReports});
  for (const auto& [symptom, n] : reports) EXPECT_EQ(n, 1) << symptom;
}

TEST(StoreProcessTest, AKilledSaverLeavesFilesThatParse) {
  base::testing::TempDir dir;
  const std::filesystem::path state = dir / ".quorel";
  // Rounds share one folder, so each loads what the last kill left. The delay before the kill
  // grows from 1 ms to 10.5 ms to hit different points of a save.
  for (int round = 0; round < 20; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = Spawn([&] {
      ::close(ready[0]);
      Store s({.dir = state});
      s.Load();
      (void)!::write(ready[1], "x", 1);
      for (int i = 0;; ++i) {
        BacklogItem b;
        // Long titles make the file grow quickly, which widens the window for a kill during a
        // write.
        b.title = std::string(2000, 'x');
        (void)s.AddBacklog(b);
      }
    });
    ::close(ready[1]);
    char c;
    // Waits until the child has loaded, so the kill lands among its saves. With the parent's write
    // end closed, a child that dies early gives end of file here instead of a hang.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::usleep(static_cast<useconds_t>(1000 + round * 500));
    ::kill(pid, SIGKILL);
    // Once reaped, the child holds no descriptors, so its advisory lock is gone before the next
    // store opens.
    Wait(pid);
    Store s({.dir = state});
    s.Load();
    ASSERT_TRUE(s.State().Readable()) << s.State().registry.reason << s.State().backlog.reason;
  }
}

}  // namespace
}  // namespace quorel::findings
