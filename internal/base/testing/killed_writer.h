#pragma once
// Tests of writers killed halfway: a child process runs a write over and
// over until its temporary file shows in the folder, and is killed there
// (SIGKILL), as a crash or a killed program would leave it; and the files of
// another program that look like ours, which a sweep must leave alone.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quorel::base::testing {

// Forks a child that calls `write` in a loop, watches `dir` (inotify) until
// an entry whose name passes IsTempFileName appears, kills the child there
// and reaps it (again, up to 20 times, while the write was done before the
// signal landed). Returns the names of such entries it left in `dir` (empty
// when the child ended or nothing appeared within a minute).
std::vector<std::string> KillWhenTempFileAppears(const std::filesystem::path& dir,
                                                 const std::function<void()>& write);

// Plants in `dir` files that are not temporary files of ours (names of
// other shapes, a link, a folder, another writer's locked file), returns
// their names. The locked one stays locked while the child `holder_pid`
// lives.
struct ForeignFiles {
  std::vector<std::string> names;
  int holder_pid = -1;  // the child holding the lock; KillHolder ends it
  void KillHolder();
  ~ForeignFiles() { KillHolder(); }
};
void PlantForeignFiles(const std::filesystem::path& dir, ForeignFiles& out);

}  // namespace quorel::base::testing
