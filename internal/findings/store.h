#pragma once
// Store: the finding registry and the development backlog of one workspace,
// in memory and in the files "registry.json" and "backlog.json" of its state
// folder. Several processes may work on one folder: every save re-reads both
// files and merges what others wrote (the later "updated_at" wins), deletions
// leave tombstones, and an advisory lock beside the files makes each
// read-merge-write, each id issue and each new code with its write one step
// across processes, so ids and codes stay unique. Events counted here and
// not yet written add to the count on disk. A file that cannot be read at load is set aside as a
// copy, never written in that run, and its changes are refused.
//
// Thread-safe: one mutex guards everything, including file work.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/findings/patch.h"
#include "internal/findings/records.h"

namespace quorel::findings {

class Store {
 public:
  struct Options {
    std::filesystem::path dir;  // the workspace state folder
    base::Duration debounce = std::chrono::seconds(2);
    base::Clock* clock = nullptr;  // the system clock when null
  };
  explicit Store(Options options);
  // Closes (a pending counted save is written) and joins the save timer.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Reads both files (seeding absent ones), repairs duplicate codes and
  // backlog ids, reads the id threshold, and saves.
  void Load();

  std::vector<RegistryEntry> Entries() const;
  std::vector<BacklogItem> Backlog() const;
  StorageState State() const;

  // A new finding: stamped now, checked, given a code and an id, saved.
  base::Result<RegistryEntry> AddEntry(RegistryEntry entry);
  // One captured event: counts on the finding with its code and source token,
  // or adds a new one. Saves with the debounce.
  struct Counted {
    RegistryEntry entry;
    bool created = false;
  };
  base::Result<Counted> BumpEntry(RegistryEntry event);
  // The finding named by `address` (its id or code); nullopt when none.
  // An empty `source` never reaches automatic ("diag-auto") findings.
  base::Result<std::optional<RegistryEntry>> UpdateEntry(std::string_view address,
                                                         std::string_view source,
                                                         const RegistryPatch& patch);
  base::Result<std::optional<RegistryEntry>> DeleteEntry(std::string_view address,
                                                         std::string_view source, bool force);
  base::Result<BacklogItem> AddBacklog(BacklogItem item);
  base::Result<std::optional<BacklogItem>> UpdateBacklog(std::string_view id,
                                                         const BacklogPatch& patch);

  // Writes a pending counted save and stops debouncing; later changes still
  // save at once. Idempotent.
  base::Result<> Close();

 private:
  // Holds the advisory lock beside the files for one read-merge-write or id
  // issue; without a lock file (the folder cannot be made) work goes on
  // unlocked and the save reports the real failure. Nested holds (an id
  // issued inside a save) share the outer one.
  class DiskLock {
   public:
    explicit DiskLock(Store& s);
    ~DiskLock();
    DiskLock(const DiskLock&) = delete;
    DiskLock& operator=(const DiskLock&) = delete;

   private:
    static int Open(Store& s);
    Store& s_;
    int fd_;
  };

  // Each *Locked function runs with mu_ held.
  base::Result<> SaveLocked();
  base::Result<> SaveDebouncedLocked();
  base::Result<> FlushLocked();
  base::Result<> RefuseLocked(bool registry) const;
  base::Error RefuseThresholdLocked() const;
  // Both refusals every registry change meets first.
  base::Result<> RefuseRegistryChangeLocked() const;
  // The refusals, then the entry an update or a deletion names (nullopt when
  // none); an address reaching only automatic findings is refused.
  base::Result<std::optional<size_t>> FindForChangeLocked(std::string_view address,
                                                          std::string_view source) const;
  // The next id, reserved in the threshold file under the disk lock so no
  // other process issues it, even before this one saves.
  base::Result<std::string> IssueIDLocked();
  // An immediate save under the disk lock.
  base::Result<> SaveNowLocked();
  // Brings in what other processes wrote to the registry (their records and
  // deletions), so codes are allocated and checked against the file's current
  // content; the caller holds the disk lock until its own write.
  base::Result<> SyncRegistryLocked();
  // Remembers a record changed here, with the events counted on it, until
  // the registry file is written.
  void NoteChangedLocked(const RegistryEntry& e, int64_t counted);
  base::Result<> MergeRegistryLocked(const std::map<std::string, Stamp>& tombstones);
  base::Result<> MergeBacklogLocked();
  void DropTombstonedLocked(const std::map<std::string, Stamp>& tombstones);
  // Takes the entry out, leaves its tombstone and saves; on failure nothing
  // is changed.
  base::Result<> RemoveLocked(size_t index);
  base::Result<> WriteTombstoneLocked(const RegistryEntry& deleted);
  void ForgetTombstoneLocked(const RegistryEntry& entry);
  void DecollideCodesLocked();
  void DedupeBacklogIDsLocked();
  std::string QuarantineLocked(const std::filesystem::path& path, const base::Error& cause);
  base::Result<RegistryEntry> ApplyPatchLocked(size_t index, const RegistryPatch& patch);
  void StartTimerLocked(base::Duration wait);
  void TimerLoop();
  Stamp Now() const;

  const std::filesystem::path dir_;
  const base::Duration debounce_;
  base::Clock* const clock_;

  mutable std::mutex mu_;
  std::vector<RegistryEntry> entries_;
  std::vector<BacklogItem> backlog_;
  std::optional<base::SteadyTime> last_save_;
  bool closed_ = false;

  bool registry_corrupt_ = false;
  std::string registry_reason_;
  std::string registry_copy_;
  bool backlog_corrupt_ = false;
  std::string backlog_reason_;
  std::string backlog_copy_;

  int64_t id_threshold_ = 0;
  std::optional<base::Error> id_threshold_error_;

  // Codes renamed by the load's repair whose old form may still be on disk
  // without an id; disk records under them are not merged until a save has
  // written the repair.
  std::set<std::string> renamed_codes_;

  int lock_fd_ = -1;
  int disk_lock_depth_ = 0;

  // Records changed here since the registry file was last written, by match
  // key, with the events counted on each; a merge adds those to the count on
  // disk.
  std::map<std::string, int64_t> unsaved_;

  // What the files looked like when this store last read or wrote them; a
  // save skips re-reading a file nobody has replaced since.
  struct FileMark {
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileMark&) const = default;
  };
  static std::optional<FileMark> MarkOf(const std::filesystem::path& path);
  std::optional<FileMark> registry_mark_;
  std::optional<FileMark> backlog_mark_;
  // Digests of the texts last written, to leave an unchanged file alone.
  uint64_t registry_written_ = 0;
  uint64_t backlog_written_ = 0;
  template <class Record>
  base::Result<> WriteListLocked(std::string_view file, const std::vector<Record>& list,
                                 std::optional<FileMark>& mark, uint64_t& written);

  // The debounce timer: one thread, started on first need.
  std::thread timer_;
  std::condition_variable timer_cv_;
  bool timer_pending_ = false;
  bool timer_stop_ = false;
  uint64_t timer_gen_ = 0;
  base::Duration timer_wait_{};
  std::function<void()> timer_cancel_;
};

}  // namespace quorel::findings
