/*
 * Keeps the findings and the backlog in memory and shares them with other processes through JSON
 * files in one folder. Methods whose names end in Locked expect the caller to hold mu_; DiskLock
 * adds a lock between processes around reading and writing. Load fills the lists, repairs
 * duplicates and saves. Each save first drops what tombstones mark as deleted, merges in what
 * others wrote, raises the id threshold and then writes the lists, so a save does not simply
 * overwrite the files. Frequent saves are spread out by a timer thread, which Close stops after a
 * last flush.
 */
#include "internal/findings/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/findings/errors.h"
#include "internal/findings/id_counter.h"
#include "internal/findings/seed.h"
#include "internal/findings/values.h"

namespace quorel::findings {

namespace {

constexpr std::string_view kRegistryFile = "registry.json";
constexpr std::string_view kBacklogFile = "backlog.json";
constexpr std::string_view kTombstoneFile = "registry-tombstones.json";
constexpr std::string_view kLockFile = "registry.lock";
constexpr size_t kMaxFileBytes = size_t{64} << 20;

template <class... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  base::Log("registry", format, std::forward<Args>(args)...);
}

// Has three outcomes that Load and the merges tell apart: an error, a file that parses but holds
// no list (an empty optional), and the records.
template <class Record>
base::Result<std::optional<std::vector<Record>>> ReadRecords(const std::filesystem::path& path) {
  base::Result<std::string> text = base::ReadFile(base::InStateFolder(path), kMaxFileBytes);
  if (!text) return std::unexpected(text.error());
  if constexpr (std::is_same_v<Record, RegistryEntry>) {
    return ParseRegistryFile(*text);
  } else {
    return ParseBacklogFile(*text);
  }
}

// Tells "nothing there yet" from "there but unreadable". The first leads to seeding or to a merge
// with nothing to add; the second must block writing, or the file would be replaced by a list that
// lacks its records.
bool AbsentOrEmpty(const base::Error& e) { return e.Is(base::kNotFound) || e.Is(kErrEmptyFile); }

// Fills missing times from each other before using the current one: a record with only updated_at
// gets the same created_at, and one with neither gets `now` in both. Returns how many had no
// created_at, which Load reports for files and ignores for seeds.
template <class Record>
size_t StampSeed(std::vector<Record>& list, const Stamp& now) {
  size_t unset = 0;
  for (Record& r : list) {
    if (!r.created_at.set) {
      ++unset;
      r.created_at = r.updated_at.set ? r.updated_at : now;
    }
    if (!r.updated_at.set) r.updated_at = r.created_at;
  }
  return unset;
}

template <class Record>
void ReportUnknown(std::string_view file, const std::vector<Record>& list) {
  std::map<std::string, int> counts;
  for (const Record& r : list) {
    if (!r.unknown) continue;
    for (const auto& [key, raw] : *r.unknown) ++counts[key];
  }
  if (counts.empty()) return;
  std::string keys;
  for (const auto& [key, n] : counts) {
    if (!keys.empty()) keys += ", ";
    keys += fmt::format("{} ({} зап.)", key, n);
  }
  Log("{}: поля, незнакомые этой сборке, — {}; сохранены в файле и будут записаны обратно без "
      "потерь",
      file, keys);
}

// The prefix keeps an id and a code with the same text apart. The id wins when both exist, so a
// record's key changes once it gets an id; MergeRegistryLocked moves the unsaved count along for
// that reason.
std::string MatchKey(const RegistryEntry& e) {
  if (!e.id.empty()) return "id:" + e.id;
  if (!e.code.empty()) return "code:" + e.code;
  return {};
}

std::string MatchKey(const json& tomb) {
  const std::string id = tomb.value("id", std::string());
  const std::string code = tomb.value("code", std::string());
  if (!id.empty()) return "id:" + id;
  if (!code.empty()) return "code:" + code;
  return {};
}

// Looks under both the id and the code, as the tombstone may have been written for either. A
// record changed after the deletion survives: deleted at 10:00 and updated at 10:05 stays, while
// updated at 10:00 exactly goes.
bool IsTombstoned(const std::map<std::string, Stamp>& tombs, const RegistryEntry& e) {
  for (const std::string& key : {e.id.empty() ? std::string() : "id:" + e.id,
                                 e.code.empty() ? std::string() : "code:" + e.code}) {
    if (key.empty()) continue;
    auto it = tombs.find(key);
    if (it != tombs.end() && !e.updated_at.After(it->second)) return true;
  }
  return false;
}

// The tombstone file's list; nullopt when it cannot be read or parsed.
std::optional<json> ReadTombstoneList(const std::filesystem::path& path, base::Error* parse_error) {
  base::Result<std::string> text = base::ReadFile(base::InStateFolder(path), kMaxFileBytes);
  // An unreadable or absent file leaves parse_error untouched, so ReadTombstones stays quiet about
  // it and logs only bad JSON.
  if (!text) return std::nullopt;
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array() ||
      !std::all_of(doc.begin(), doc.end(), [](const json& t) { return t.is_object(); })) {
    if (parse_error != nullptr) *parse_error = base::Error("негодный JSON списка удалений");
    return std::nullopt;
  }
  return doc;
}

// Writes the tombstone list (each with its id, code and time, in that order).
base::Result<> WriteTombstones(const std::filesystem::path& path, const json& list) {
  base::JsonWriter w({.indent = "  "});
  w.BeginArray();
  for (const json& t : list) {
    w.BeginObject();
    for (const char* key : {"id", "code", "at"}) {
      auto it = t.find(key);
      if (it != t.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        w.Field(key, it->get_ref<const std::string&>());
      }
    }
    w.EndObject();
  }
  w.EndArray();
  return base::WriteFileAtomic(base::InStateFolder(path), w.Take(), 0600);
}

std::string LocalFileTime(base::WallTime t) {
  const time_t s = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  ::localtime_r(&s, &tm);
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

// Locks can nest, for example RemoveLocked holds one while SaveLocked's helpers may take another.
// Only the outermost, which finds depth 0, gets the descriptor; inner ones hold -1. flock does not
// count, so an inner unlock on the same descriptor would release the lock the outer one still
// relies on.
Store::DiskLock::DiskLock(Store& s) : s_(s), fd_(s.disk_lock_depth_++ == 0 ? Open(s) : -1) {
  if (fd_ >= 0) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

Store::DiskLock::~DiskLock() {
  --s_.disk_lock_depth_;
  // Only unlocks. The descriptor stays open in lock_fd_ for the next lock and is closed by the
  // store's destructor.
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

int Store::DiskLock::Open(Store& s) {
  if (s.lock_fd_ >= 0) return s.lock_fd_;
  if (!base::MakeFolders({.root = "/", .relative = s.dir_.relative_path()})) return -1;
  // Beneath the state folder: a link planted at the lock's name is not opened.
  base::Result<base::UniqueFd> fd =
      base::OpenFile(base::StateEntry(s.dir_, std::string(kLockFile)), O_RDWR | O_CREAT, 0600);
  s.lock_fd_ = fd ? fd->Release() : -1;
  return s.lock_fd_;
}

Store::Store(Options options)
    : dir_(std::move(options.dir)),
      debounce_(options.debounce),
      clock_(options.clock != nullptr ? options.clock : &base::SystemClock::Get()) {}

Store::~Store() {
  (void)Close();
  {
    std::lock_guard lock(mu_);
    timer_stop_ = true;
    if (timer_cancel_) timer_cancel_();
  }
  timer_cv_.notify_all();
  if (timer_.joinable()) timer_.join();
  // Comes after the join, because the timer thread may still be saving under this lock until it
  // ends.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

// Identifies one state of a file without reading it. A replaced file shows up by its inode even if
// size and modification time agree. lstat looks at the entry itself and does not follow a link; an
// absent file gives no mark.
std::optional<Store::FileMark> Store::MarkOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileMark{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                  static_cast<int64_t>(st.st_size),
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                  static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

Stamp Store::Now() const { return Stamp::Local(clock_->Now()); }

// The disk lock is taken before the first read and held until the save at the end, so two
// processes starting together don't both seed: the second reads what the first has written.
// Duplicates are repaired before that save so the new names reach the disk with it.
void Store::Load() {
  std::lock_guard lock(mu_);
  DiskLock disk(*this);
  const Stamp now = Now();

  auto reg = ReadRecords<RegistryEntry>(dir_ / kRegistryFile);
  if (!reg || !*reg) {
    if (reg && !*reg) {
      entries_ = SeedRegistry();
      StampSeed(entries_, now);
    } else if (AbsentOrEmpty(reg.error())) {
      entries_ = SeedRegistry();
      StampSeed(entries_, now);
    } else {
      // The list stays empty and the flag keeps SaveLocked from merging or writing this file, so
      // its content is left as found. The other file is not affected by this flag.
      entries_.clear();
      registry_corrupt_ = true;
      registry_reason_ = reg.error().What();
      registry_copy_ = QuarantineLocked(dir_ / kRegistryFile, reg.error());
    }
  } else {
    // The mark lets the first merge skip reading the file again. It does not skip the write, which
    // also needs the digest that WriteListLocked stores after writing.
    registry_mark_ = MarkOf(dir_ / kRegistryFile);
    entries_ = std::move(**reg);
    if (size_t n = StampSeed(entries_, now); n > 0) {
      Log("registry.json: {} записей без created_at — метка восстановлена (из updated_at, иначе "
          "текущее время)",
          n);
    }
    ReportUnknown(kRegistryFile, entries_);
  }

  auto back = ReadRecords<BacklogItem>(dir_ / kBacklogFile);
  if (!back || !*back) {
    if ((back && !*back) || AbsentOrEmpty(back.error())) {
      backlog_ = SeedBacklog();
      StampSeed(backlog_, now);
    } else {
      backlog_.clear();
      backlog_corrupt_ = true;
      backlog_reason_ = back.error().What();
      backlog_copy_ = QuarantineLocked(dir_ / kBacklogFile, back.error());
    }
  } else {
    backlog_mark_ = MarkOf(dir_ / kBacklogFile);
    backlog_ = std::move(**back);
    if (size_t n = StampSeed(backlog_, now); n > 0) {
      Log("backlog.json: {} задач без created_at — метка восстановлена (из updated_at, иначе "
          "текущее время)",
          n);
    }
    ReportUnknown(kBacklogFile, backlog_);
  }

  DecollideCodesLocked();
  DedupeBacklogIDsLocked();

  base::Result<std::optional<int64_t>> threshold = ReadIDThreshold(dir_);
  // The error is kept instead of ending the load: the lists can be read, but SaveLocked returns it
  // before writing either of them.
  if (!threshold) {
    id_threshold_error_ = threshold.error();
  } else if (*threshold) {
    id_threshold_ = **threshold;
  }
  if (auto saved = SaveLocked(); !saved) Log("initial save: {}", saved.error().What());
}

// Copies the file next to itself, with local time in the name, and leaves the original in place.
// Returns the copy's name, or an empty string if reading or writing the copy failed; State passes
// the name on.
std::string Store::QuarantineLocked(const std::filesystem::path& path, const base::Error& cause) {
  const std::string file = path.filename().string();
  base::Result<std::string> bytes = base::ReadFile(base::InStateFolder(path), kMaxFileBytes);
  if (!bytes) {
    Log("{} не разобран ({}); прочитать для бэкапа не удалось: {} — файл оставлен как есть", file,
        cause.What(), bytes.error().What());
    return {};
  }
  const std::string copy = file + ".corrupt-" + LocalFileTime(clock_->Now());
  if (auto w = base::WriteFileAtomic(base::InStateFolder(path.parent_path() / copy), *bytes, 0644);
      !w) {
    Log("{} не разобран ({}); бэкап в {} не удался: {} — файл оставлен как есть", file,
        cause.What(), copy, w.error().What());
    return {};
  }
  Log("{} НЕ разобран ({}) — оставлен как есть, копия для разбора: {}; реестр в памяти пуст, файл "
      "не перезаписывается",
      file, cause.What(), copy);
  return copy;
}

// Gives each code to one record. The oldest keeps it and the others get "--2", "--3" and so on:
// three records "x" become "x", "x--2" and "x--3", and if "x--2" is already in use, the numbering
// goes on to "x--3" and "x--4". The old code is kept in aliases.
void Store::DecollideCodesLocked() {
  std::map<std::string, std::vector<size_t>> groups;
  std::set<std::string> taken;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].code.empty()) continue;
    groups[entries_[i].code].push_back(i);
    taken.insert(entries_[i].code);
  }
  const Stamp now = Now();
  std::set<std::string> handled;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const std::string code = entries_[i].code;
    if (code.empty() || handled.contains(code)) continue;
    std::vector<size_t> group = groups[code];
    if (group.size() < 2) continue;
    handled.insert(code);
    // Oldest first. The sort must be stable so that records with equal created_at, as seeds have,
    // stay in file order.
    std::stable_sort(group.begin(), group.end(), [&](size_t a, size_t b) {
      return entries_[b].created_at.After(entries_[a].created_at);
    });
    const RegistryEntry& keeper = entries_[group[0]];
    int n = 1;
    for (size_t k = 1; k < group.size(); ++k) {
      RegistryEntry& e = entries_[group[k]];
      std::string name;
      do {
        ++n;
        name = fmt::format("{}--{}", code, n);
      } while (taken.contains(name));
      if (std::find(e.aliases.begin(), e.aliases.end(), code) == e.aliases.end()) {
        e.aliases.push_back(code);
      }
      const bool same_time = e.created_at.SameInstant(keeper.created_at);
      e.code = name;
      // The new time lets the renamed record win over its older copy on disk in the next merge.
      e.updated_at = now;
      taken.insert(name);
      // Until the save succeeds, the file still has this record under the old code. The merge uses
      // this set to skip such copies without an id, which would otherwise match the keeper by
      // code.
      renamed_codes_.insert(code);
      Log("code {} дублируется — записи выдано имя {}, историческое имя ушло в aliases ({})",
          base::Quote(code), base::Quote(name),
          same_time ? std::string("created_at совпал — имя оставлено за первой по порядку в файле "
                                  "(выбор позиционный, не измеренный)")
                    : "первой осталась запись от " + keeper.created_at.FormatSeconds());
    }
  }
}

// The first task with an id keeps it. For b01, b02, b01 the search starts at 3 + 1, so the third
// becomes b04 unless that is taken. Ids further down the list are checked as well, so a new one
// can't clash with a task not yet visited.
void Store::DedupeBacklogIDsLocked() {
  std::set<std::string> seen;
  for (BacklogItem& item : backlog_) {
    if (seen.insert(item.id).second) continue;
    size_t n = backlog_.size() + 1;
    std::string id;
    const auto used = [&](const std::string& candidate) {
      return seen.contains(candidate) ||
             std::any_of(backlog_.begin(), backlog_.end(),
                         [&](const BacklogItem& b) { return b.id == candidate; });
    };
    for (id = fmt::format("b{:02d}", n); used(id); id = fmt::format("b{:02d}", ++n)) {
    }
    Log("backlog: id {} дублируется — записи {} выдан свободный id {}", base::Quote(item.id),
        base::Quote(item.title), id);
    item.id = id;
    seen.insert(id);
  }
}

void Store::DropTombstonedLocked(const std::map<std::string, Stamp>& tombs) {
  if (tombs.empty()) return;
  const size_t before = entries_.size();
  std::erase_if(entries_, [&](const RegistryEntry& e) { return IsTombstoned(tombs, e); });
  if (const size_t n = before - entries_.size(); n > 0) {
    Log("книга: {} записей сняты другим процессом — не возвращены", n);
  }
}

// Brings the file's records into memory, with the later updated_at winning. A file that can't be
// parsed is an error, which makes SaveLocked stop before it writes. Tombstones are checked here
// too, or a deleted record would return from the file.
base::Result<> Store::MergeRegistryLocked(const std::map<std::string, Stamp>& tombs) {
  // An unchanged mark means nobody has replaced the file since this store last read or wrote it,
  // so there is nothing to merge.
  if (registry_mark_ && MarkOf(dir_ / kRegistryFile) == registry_mark_) return {};
  auto disk = ReadRecords<RegistryEntry>(dir_ / kRegistryFile);
  if (!disk) {
    if (AbsentOrEmpty(disk.error())) return {};
    return std::unexpected(base::MakeError(
        "registry: книга на диске не разобрана ({}) — запись отменена, файл не тронут",
        disk.error().What()));
  }
  if (!*disk) return {};
  std::unordered_map<std::string, size_t> by_id;
  std::unordered_map<std::string, size_t> by_code;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (!entries_[i].id.empty()) by_id[entries_[i].id] = i;
    if (!entries_[i].code.empty()) by_code[entries_[i].code] = i;
  }
  size_t added = 0;
  for (RegistryEntry& d : **disk) {
    // Without an id or a code there is nothing to match on, and adding such a record would
    // duplicate it with each merge.
    if (d.id.empty() && d.code.empty()) continue;
    if (IsTombstoned(tombs, d)) continue;
    // The old form of a record the load renamed; the repair has not reached
    // the disk yet.
    if (d.id.empty() && renamed_codes_.contains(d.code)) continue;
    std::optional<size_t> at;
    if (!d.id.empty()) {
      if (auto it = by_id.find(d.id); it != by_id.end()) at = it->second;
    }
    if (!at && !d.code.empty()) {
      // Two records with different ids are two records, whatever their codes.
      if (auto it = by_code.find(d.code);
          it != by_code.end() && (d.id.empty() || entries_[it->second].id.empty())) {
        at = it->second;
      }
    }
    if (at) {
      // Events counted here and not yet written add to what the others
      // wrote, whichever version of the record wins.
      // A record unchanged here since it was last read or written yields to
      // the file's copy of the same instant: that copy is the newer one.
      const std::string key = MatchKey(entries_[*at]);
      const auto pending = unsaved_.find(key);
      // Read now, because d may be moved from before the count is needed.
      const int64_t disk_count = d.count;
      const bool tie_to_disk =
          pending == unsaved_.end() && d.updated_at.SameInstant(entries_[*at].updated_at);
      if (d.updated_at.After(entries_[*at].updated_at) || tie_to_disk) {
        entries_[*at] = std::move(d);
        if (!entries_[*at].id.empty()) by_id[entries_[*at].id] = *at;
        if (!entries_[*at].code.empty()) by_code[entries_[*at].code] = *at;
      }
      if (pending != unsaved_.end()) {
        const int64_t delta = pending->second;
        // Adds instead of choosing one side: if both processes started at 5, one event here made 6
        // and the others wrote 7, the result is 7 + 1 = 8.
        entries_[*at].count = disk_count + delta;
        // The winning copy may bring an id that the record here lacked, which changes its key from
        // "code:" to "id:". The count moves along, so a second merge before the next write still
        // finds it. The delta was copied first, as erase ends the iterator.
        if (std::string now_key = MatchKey(entries_[*at]); now_key != key) {
          unsaved_.erase(pending);
          unsaved_[now_key] += delta;
        }
      }
      continue;
    }
    entries_.push_back(std::move(d));
    const size_t i = entries_.size() - 1;
    if (!entries_[i].id.empty()) by_id[entries_[i].id] = i;
    if (!entries_[i].code.empty()) by_code[entries_[i].code] = i;
    ++added;
  }
  if (added > 0)
    Log("книга: {} записей дописано из другого процесса (свод, а не перезапись)", added);
  return {};
}

// Simpler than the registry: tasks match by id alone, and there are no counts or tombstones. On
// equal updated_at the version in memory stays.
base::Result<> Store::MergeBacklogLocked() {
  if (backlog_mark_ && MarkOf(dir_ / kBacklogFile) == backlog_mark_) return {};
  auto disk = ReadRecords<BacklogItem>(dir_ / kBacklogFile);
  if (!disk) {
    if (AbsentOrEmpty(disk.error())) return {};
    return std::unexpected(base::MakeError(
        "registry: бэклог на диске не разобран ({}) — запись отменена, файл не тронут",
        disk.error().What()));
  }
  if (!*disk) return {};
  std::unordered_map<std::string, size_t> by_id;
  for (size_t i = 0; i < backlog_.size(); ++i) {
    if (!backlog_[i].id.empty()) by_id[backlog_[i].id] = i;
  }
  size_t added = 0;
  for (BacklogItem& d : **disk) {
    if (d.id.empty()) continue;
    if (auto it = by_id.find(d.id); it != by_id.end()) {
      if (d.updated_at.After(backlog_[it->second].updated_at)) backlog_[it->second] = std::move(d);
      continue;
    }
    backlog_.push_back(std::move(d));
    by_id[backlog_.back().id] = backlog_.size() - 1;
    ++added;
  }
  if (added > 0)
    Log("бэклог: {} задач дописано из другого процесса (свод, а не перезапись)", added);
  return {};
}

namespace {

std::map<std::string, Stamp> ReadTombstones(const std::filesystem::path& path) {
  std::map<std::string, Stamp> out;
  base::Error parse_error("");
  std::optional<json> list = ReadTombstoneList(path, &parse_error);
  if (!list) {
    if (!parse_error.What().empty()) {
      Log("{} не разобран ({}) — удаления не защищены от чужой перезаписи",
          path.filename().string(), parse_error.What());
    }
    return out;
  }
  for (const json& t : *list) {
    const json at = t.contains("at") ? t["at"] : json();
    // A missing or non-text time leaves this unset. Set times are after an unset one, so such a
    // tombstone does not remove a record that has an updated_at.
    Stamp when;
    if (at.is_string()) when = Stamp::Parse(base::TrimSpace(at.get_ref<const std::string&>()));
    const std::string id = t.value("id", std::string());
    const std::string code = t.value("code", std::string());
    // Filed under both keys, so a copy that has only the code is still recognized when the
    // tombstone names an id as well.
    if (!id.empty()) out["id:" + id] = when;
    if (!code.empty()) out["code:" + code] = when;
  }
  return out;
}

}  // namespace

base::Result<> Store::WriteTombstoneLocked(const RegistryEntry& deleted) {
  const std::filesystem::path path = dir_ / kTombstoneFile;
  json list = ReadTombstoneList(path, nullptr).value_or(json::array());
  const std::string key = MatchKey(deleted);
  json kept = json::array();
  for (json& t : list) {
    // An earlier tombstone for the same key is dropped, so deleting a record again leaves one
    // entry with the newer time.
    if (MatchKey(t) != key) kept.push_back(std::move(t));
  }
  json tomb = json::object();
  if (!deleted.id.empty()) tomb["id"] = deleted.id;
  if (!deleted.code.empty()) tomb["code"] = deleted.code;
  tomb["at"] = Now().Format();
  kept.push_back(std::move(tomb));
  return WriteTombstones(path, kept);
}

// The index must be within entries_. The tombstone is written before the list, because SaveLocked
// reads the tombstones first and would otherwise take the record back from a changed file. One
// disk lock covers both writes, so another process sees neither half alone.
base::Result<> Store::RemoveLocked(size_t index) {
  const RegistryEntry e = entries_[index];
  const std::vector<RegistryEntry> before = entries_;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
  DiskLock disk(*this);
  if (auto w = WriteTombstoneLocked(e); !w) {
    entries_ = before;
    return w;
  }
  if (auto saved = SaveLocked(); !saved) {
    entries_ = before;
    // The tombstone is already on disk; left there, it would remove the restored record at the
    // next save.
    ForgetTombstoneLocked(e);
    return saved;
  }
  return {};
}

void Store::ForgetTombstoneLocked(const RegistryEntry& entry) {
  const std::filesystem::path path = dir_ / kTombstoneFile;
  std::optional<json> list = ReadTombstoneList(path, nullptr);
  if (!list) return;
  const std::string key = MatchKey(entry);
  json kept = json::array();
  for (json& t : *list) {
    if (MatchKey(t) != key) kept.push_back(std::move(t));
  }
  // An empty list is represented by no file at all.
  if (kept.empty()) {
    (void)base::RemoveFile(base::InStateFolder(path));
  } else {
    (void)WriteTombstones(path, kept);
  }
}

base::Result<std::string> Store::IssueIDLocked() {
  DiskLock disk(*this);
  // Read again under the lock, since another process may have issued ids since the last look.
  base::Result<std::optional<int64_t>> t = ReadIDThreshold(dir_);
  if (!t) return std::unexpected(t.error());
  if (*t) id_threshold_ = std::max(id_threshold_, **t);
  // Takes the higher of the recorded threshold and the largest id in memory: 41 and 38 give 42.
  // The threshold is advanced before the id is returned, so if the record is then not saved, its
  // number is skipped and not used twice.
  const int64_t n = std::max(id_threshold_, MaxOpaqueID(entries_)) + 1;
  base::Result<int64_t> recorded = AdvanceIDThreshold(dir_, n, Now());
  if (!recorded) return std::unexpected(recorded.error());
  id_threshold_ = std::max(id_threshold_, *recorded);
  return FormatRegistryID(n);
}

base::Result<> Store::SaveNowLocked() {
  DiskLock disk(*this);
  return SaveLocked();
}

template <class Record>
base::Result<> Store::WriteListLocked(std::string_view file, const std::vector<Record>& list,
                                      std::optional<FileMark>& mark, uint64_t& written) {
  base::JsonWriter w({.indent = "  "});
  w.BeginArray();
  for (const Record& record : list) {
    base::Result<> r;
    if constexpr (std::is_same_v<Record, RegistryEntry>) {
      r = WriteEntry(w, record);
    } else {
      r = WriteBacklogItem(w, record);
    }
    // Returns before the file is touched when a record can't be written.
    if (!r) return r;
  }
  w.EndArray();
  const std::string text = w.Take();
  // The file still holds exactly what this store last wrote: nothing to do.
  const uint64_t digest = std::hash<std::string>{}(text);
  const std::filesystem::path path = dir_ / file;
  if (mark && written == digest && MarkOf(path) == mark) return {};
  // Cleared before writing, so that after a failure the next save reads the file for merging and
  // writes again, instead of trusting an old mark.
  mark.reset();
  if (auto w = base::WriteFileAtomic(base::InStateFolder(path), text, 0600); !w) return w;
  mark = MarkOf(path);
  written = digest;
  return {};
}

void Store::NoteChangedLocked(const RegistryEntry& e, int64_t counted) {
  // Counting 0 has an effect as well: it creates the entry, which marks the record as changed
  // here, and in a merge on equal times the file's copy then doesn't replace it.
  unsaved_[MatchKey(e)] += counted;
}

// Brings memory up to date without writing anything. Like SaveLocked it takes no disk lock itself.
base::Result<> Store::SyncRegistryLocked() {
  if (auto made = base::MakeFolders({.root = "/", .relative = dir_.relative_path()}); !made) {
    return std::unexpected(made.error());
  }
  const std::map<std::string, Stamp> tombs = ReadTombstones(dir_ / kTombstoneFile);
  DropTombstonedLocked(tombs);
  return MergeRegistryLocked(tombs);
}

base::Result<> Store::SaveLocked() {
  if (auto made = base::MakeFolders({.root = "/", .relative = dir_.relative_path()}); !made) {
    return std::unexpected(made.error());
  }
  // Tombstones come first and go into the merge too: dropping cleans memory, and the merge then
  // refuses the same records from the file.
  const std::map<std::string, Stamp> tombs = ReadTombstones(dir_ / kTombstoneFile);
  DropTombstonedLocked(tombs);
  if (!registry_corrupt_) {
    if (auto m = MergeRegistryLocked(tombs); !m) return m;
  }
  if (!backlog_corrupt_) {
    if (auto m = MergeBacklogLocked(); !m) return m;
  }
  if (id_threshold_error_) return std::unexpected(*id_threshold_error_);
  // The threshold is raised to the highest id in the merged list before the lists are written, so
  // an id taken over from another process is covered by the time it is saved here.
  base::Result<int64_t> recorded = AdvanceIDThreshold(dir_, MaxOpaqueID(entries_), Now());
  if (!recorded) return std::unexpected(recorded.error());
  id_threshold_ = *recorded;
  if (!registry_corrupt_) {
    if (auto w = WriteListLocked(kRegistryFile, entries_, registry_mark_, registry_written_); !w) {
      return w;
    }
    // Only after a successful write: the counts are now in the file, and adding them again at the
    // next merge would count events twice. A failed write returns above and keeps both sets for
    // the next try.
    renamed_codes_.clear();
    unsaved_.clear();
  }
  if (!backlog_corrupt_) {
    if (auto w = WriteListLocked(kBacklogFile, backlog_, backlog_mark_, backlog_written_); !w) {
      return w;
    }
  }
  return {};
}

std::vector<RegistryEntry> Store::Entries() const {
  // Returns a copy made under the mutex, so the caller can read it while the store goes on
  // changing.
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<BacklogItem> Store::Backlog() const {
  std::lock_guard lock(mu_);
  return backlog_;
}

StorageState Store::State() const {
  std::lock_guard lock(mu_);
  const auto file = [](std::string_view name, bool corrupt, const std::string& reason,
                       const std::string& copy, size_t records) {
    StorageFile f;
    f.file = std::string(name);
    // A corrupt file reports its reason and copy but sets no record count, since the empty list in
    // memory says nothing about what the file holds.
    if (corrupt) {
      f.state = "не разобран";
      f.reason = reason;
      f.copy = copy;
    } else {
      f.state = "ok";
      f.records = static_cast<int64_t>(records);
    }
    return f;
  };
  return {file(kRegistryFile, registry_corrupt_, registry_reason_, registry_copy_, entries_.size()),
          file(kBacklogFile, backlog_corrupt_, backlog_reason_, backlog_copy_, backlog_.size())};
}

// Refuses a change before it is made, when the list concerned could not be loaded and so would not
// be saved. Only that list is refused; the other one can still be edited.
base::Result<> Store::RefuseLocked(bool registry) const {
  const bool corrupt = registry ? registry_corrupt_ : backlog_corrupt_;
  if (!corrupt) return {};
  return std::unexpected(base::Error(
      kErrStorageUnreadable,
      fmt::format("{}: {} не разобран ({}) — правка не принята, файл не тронут; разберите копию "
                  ".corrupt рядом с книгой и перезапустите сервер",
                  kErrStorageUnreadable.text, registry ? kRegistryFile : kBacklogFile,
                  registry ? registry_reason_ : backlog_reason_)));
}

base::Error Store::RefuseThresholdLocked() const {
  return base::Error(kErrIDThresholdUnreadable,
                     fmt::format("{}: {} (файл: {})", kErrIDThresholdUnreadable.text,
                                 id_threshold_error_ ? id_threshold_error_->What() : "",
                                 (dir_ / kThresholdFile).string()));
}

// ---- Debounced saving ----

base::Result<> Store::SaveDebouncedLocked() {
  if (closed_) return {};
  const base::SteadyTime now = clock_->Steady();
  // Within the debounce period the save is left to the timer, and success then means "scheduled",
  // not "written". With a period of 2 s and the last save 0.5 s ago, the timer waits 1.5 s.
  // Further calls join the pending timer and don't push it back.
  if (last_save_ && now - *last_save_ < debounce_) {
    if (!timer_pending_) StartTimerLocked(debounce_ - (now - *last_save_));
    return {};
  }
  // Set before the attempt, so a failed save also starts a new period and errors don't cause a
  // write on each call.
  last_save_ = now;
  return SaveNowLocked();
}

void Store::StartTimerLocked(base::Duration wait) {
  timer_pending_ = true;
  // The generation tells TimerLoop, when it wakes, whether the wait it finished is still the
  // current one. The thread is started with the first timer and reused after that.
  ++timer_gen_;
  timer_wait_ = wait;
  if (!timer_.joinable()) timer_ = std::thread([this] { TimerLoop(); });
  timer_cv_.notify_all();
}

void Store::TimerLoop() {
  std::unique_lock lock(mu_);
  while (!timer_stop_) {
    if (!timer_pending_) {
      timer_cv_.wait(lock);
      continue;
    }
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    timer_cancel_ = cancel;
    const uint64_t gen = timer_gen_;
    const base::Duration wait = timer_wait_;
    // The mutex is free during the sleep, so other calls can go on, cancel the wait or replace it.
    lock.unlock();
    const base::Result<> slept = clock_->Sleep(ctx, wait);
    lock.lock();
    timer_cancel_ = nullptr;
    cancel();
    // Everything may have changed during the sleep, so it is checked again under the mutex: a
    // cancelled wait, a stop, a newer generation or a flush that has already saved all lead back
    // to the top without saving.
    if (!slept || timer_stop_ || gen != timer_gen_ || !timer_pending_) continue;
    timer_pending_ = false;
    if (closed_) continue;
    if (auto saved = SaveNowLocked(); !saved) {
      Log("debounced save: {}", saved.error().What());
    } else {
      last_save_ = clock_->Steady();
    }
  }
}

base::Result<> Store::FlushLocked() {
  if (timer_pending_) {
    // The flush takes over the pending save. Raising the generation and cancelling the sleep keep
    // the timer from saving the same changes again.
    timer_pending_ = false;
    ++timer_gen_;
    if (timer_cancel_) timer_cancel_();
  }
  base::Result<> saved = SaveNowLocked();
  if (saved) last_save_ = clock_->Steady();
  return saved;
}

base::Result<> Store::Close() {
  base::Result<> out;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    // Set before the flush, so that SaveDebouncedLocked no longer schedules work. FlushLocked does
    // not check it and still writes. A second Close returns success without another save.
    closed_ = true;
    out = FlushLocked();
    timer_stop_ = true;
    if (timer_cancel_) timer_cancel_();
  }
  timer_cv_.notify_all();
  // Joined after the mutex is released: the timer thread needs it to wake up and see timer_stop_,
  // so joining while holding it would wait forever.
  if (timer_.joinable()) timer_.join();
  return out;
}

}  // namespace quorel::findings
