/*
 * Merges the contacts of registry.json, the wave files under data/ and custom.json into one sorted
 * table, and writes changes to custom.json alone. Merging reads through a process-wide cache of
 * parsed files, where a missing or malformed file simply adds nothing. An upsert or edit instead
 * reads custom.json afresh while holding a process mutex and then a folder lock, gives up if the
 * file exists but cannot be decoded, and otherwise saves the whole list. FindDirFrom locates the
 * folder by walking up from a starting path.
 */
#include "internal/contacts/mailing.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "internal/apppaths/apppaths.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/unique_fd.h"

namespace quorel::contacts {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kBaseFile = "registry.json";
constexpr std::string_view kCustomFile = "custom.json";

// ---- Reading the registry's files ----


// An integer flag of the base and wave files: 1 means set. A boolean, a
// fraction or a text is a file of the wrong shape.
base::Result<bool> ReadFlag(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (!it->is_number_integer()) return base::Fail("{}: not an integer", key);
  // Other integers, such as 0 or 2, count as not set rather than as errors.
  return it->get<int64_t>() == 1;
}

struct RegEntry {
  std::string title, fio, ministry, email;
  bool verified = false;
};

base::Result<RegEntry> ReadRegEntry(const nlohmann::json& v) {
  if (!v.is_object()) return base::Fail("entry: not an object");
  RegEntry e;
  std::string greeting;
  QUOREL_RETURN_IF_ERROR(base::ReadStringMember(v, "title", e.title));
  QUOREL_RETURN_IF_ERROR(base::ReadStringMember(v, "fio", e.fio));
  // Read only to check its type; the value goes no further, but a greeting that is not a string
  // still fails the entry.
  QUOREL_RETURN_IF_ERROR(base::ReadStringMember(v, "greeting", greeting));
  QUOREL_RETURN_IF_ERROR(base::ReadStringMember(v, "ministry", e.ministry));
  QUOREL_RETURN_IF_ERROR(base::ReadStringMember(v, "email", e.email));
  QUOREL_ASSIGN_OR_RETURN(e.verified, ReadFlag(v, "verified"));
  return e;
}

// The contacts of the base file in reading order (recipients, ministries, tourism).
base::Result<std::vector<MailingContact>> ParseBase(const nlohmann::json& root) {
  if (!root.is_object()) return base::Fail("registry.json: not an object");
  std::vector<MailingContact> out;
  struct Member {
    const char* key;
    std::string_view role;
    bool title_first;
  };
  // title_first picks which text becomes the contact's title, with the other as fallback: an entry
  // with title "T" and ministry "M" gives "T" under recipients and "M" under ministries or
  // tourism.
  for (const Member& m : {Member{"recipients", kRoleHead, true},
                          Member{"ministries", kRoleEconomy, false},
                          Member{"tourism", kRoleTourism, false}}) {
    auto it = root.find(m.key);
    if (it == root.end() || it->is_null()) continue;
    if (!it->is_object()) return base::Fail("{}: not an object", m.key);
    for (const auto& [region, value] : it->items()) {
      // One malformed entry fails the whole file, so the base then adds no contacts at all instead
      // of a part of them.
      QUOREL_ASSIGN_OR_RETURN(RegEntry e, ReadRegEntry(value));
      MailingContact c;
      c.region = region;
      c.role = std::string(m.role);
      if (m.title_first) {
        c.title = !e.title.empty() ? e.title : e.ministry;
      } else {
        c.title = !e.ministry.empty() ? e.ministry : e.title;
      }
      c.fio = e.fio;
      c.email = e.email;
      c.source = std::string(kSourceBase);
      c.verified = e.verified;
      c.note = "seed";
      out.push_back(std::move(c));
    }
  }
  return out;
}

struct WaveContact {
  std::string role, title, fio, email, phone, site, note;
  bool verified = false;
};

base::Result<WaveContact> ReadWaveContact(const nlohmann::json& v) {
  if (!v.is_object()) return base::Fail("contact: not an object");
  WaveContact c;
  const std::pair<const char*, std::string*> fields[] = {
      {"role", &c.role},   {"title", &c.title}, {"fio", &c.fio},  {"email", &c.email},
      {"phone", &c.phone}, {"site", &c.site},   {"note", &c.note}};
  for (const auto& [key, out] : fields) QUOREL_RETURN_IF_ERROR(base::ReadStringMember(v, key, *out));
  QUOREL_ASSIGN_OR_RETURN(c.verified, ReadFlag(v, "verified"));
  return c;
}

// With with_fio false the person's name is dropped even if the wave file has one; only the
// governor's is kept. The flag is passed in because extra contacts do not use their own.
MailingContact FromWave(const std::string& region, WaveContact w, std::string role, bool with_fio,
                        bool verified) {
  MailingContact c;
  c.region = region;
  c.role = std::move(role);
  c.title = std::move(w.title);
  if (with_fio) c.fio = std::move(w.fio);
  c.email = std::move(w.email);
  c.phone = std::move(w.phone);
  c.site = std::move(w.site);
  c.source = std::string(kSourceWeb);
  c.verified = verified;
  c.note = std::move(w.note);
  return c;
}

base::Result<std::vector<WaveContact>> ReadWaveList(const nlohmann::json& item, const char* key) {
  std::vector<WaveContact> out;
  auto it = item.find(key);
  if (it == item.end() || it->is_null()) return out;
  if (!it->is_array()) return base::Fail("{}: not an array", key);
  for (const nlohmann::json& v : *it) {
    QUOREL_ASSIGN_OR_RETURN(WaveContact c, ReadWaveContact(v));
    out.push_back(std::move(c));
  }
  return out;
}

// The contacts of one wave file in reading order.
base::Result<std::vector<MailingContact>> ParseWave(const nlohmann::json& root) {
  if (!root.is_array()) return base::Fail("wave file: not an array");
  std::vector<MailingContact> out;
  for (const nlohmann::json& item : root) {
    if (!item.is_object()) return base::Fail("wave item: not an object");
    std::string region;
    QUOREL_RETURN_IF_ERROR(base::ReadStringMember(item, "region", region));
    std::optional<WaveContact> governor;
    if (auto it = item.find("governor"); it != item.end() && !it->is_null()) {
      QUOREL_ASSIGN_OR_RETURN(governor, ReadWaveContact(*it));
    }
    QUOREL_ASSIGN_OR_RETURN(std::vector<WaveContact> ministries, ReadWaveList(item, "ministries"));
    QUOREL_ASSIGN_OR_RETURN(std::vector<WaveContact> extra, ReadWaveList(item, "extra"));
    // Checked after the governor and both lists have been read, so an item without a region is
    // skipped only if it is well formed; a malformed one still fails the file.
    if (region.empty()) continue;
    if (governor) {
      const bool verified = governor->verified;
      out.push_back(FromWave(region, std::move(*governor), std::string(kRoleHead), true, verified));
    }
    for (WaveContact& w : ministries) {
      // Any other role, an empty one included, becomes kRoleMinistry. Several such ministries of
      // one region therefore share a key, and Put keeps the last of them.
      std::string role = (w.role == kRoleEconomy || w.role == kRoleTourism)
                             ? w.role
                             : std::string(kRoleMinistry);
      const bool verified = w.verified;
      out.push_back(FromWave(region, std::move(w), std::move(role), false, verified));
    }
    for (WaveContact& w : extra) {
      // A role outside the table is kept as written, unlike for ministries, and the contact counts
      // as unverified whatever its flag says.
      std::string role = w.role.empty() ? std::string(kRoleOther) : w.role;
      out.push_back(FromWave(region, std::move(w), std::move(role), false, false));
    }
  }
  return out;
}

base::Result<std::vector<MailingContact>> ParseCustom(const nlohmann::json& root) {
  if (!root.is_array()) return base::Fail("custom.json: not an array");
  std::vector<MailingContact> out;
  out.reserve(root.size());
  for (const nlohmann::json& v : root) {
    QUOREL_ASSIGN_OR_RETURN(MailingContact c, ContactFromJson(v));
    out.push_back(std::move(c));
  }
  return out;
}

using Parser = base::Result<std::vector<MailingContact>> (*)(const nlohmann::json&);

// Parsed files by path, valid while the file's size, modification time and
// inode stay the same; a merge of an unchanged folder parses nothing.
class ParsedFiles {
 public:
  // The file's contacts, or nullptr when it is missing, unreadable or of the
  // wrong shape.
  std::shared_ptr<const std::vector<MailingContact>> Get(const fs::path& path, Parser parse) {
    struct stat st {};
    // The stamp is taken before the file is read. If the file changes in between, the new contents
    // are stored under the old stamp, the next call sees a difference and parses again; the other
    // order could keep old contents under a new stamp.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    const Stamp stamp{st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ino};
    {
      std::lock_guard lock(mu_);
      // The parser is part of the match, so a path asked for with another parser does not return
      // contacts read by different rules.
      if (auto it = files_.find(path.string()); it != files_.end() && it->second.stamp == stamp &&
                                                 it->second.parse == parse) {
        return it->second.contacts;
      }
    }
    // Reading and parsing run without the lock, so a slow file does not hold up other lookups. Two
    // threads may parse the same file at once; the later store replaces the earlier, and each
    // caller keeps its own result alive through the shared pointer.
    std::shared_ptr<const std::vector<MailingContact>> contacts;
    if (auto text = base::ReadFile(path, kMaxRegistryFileBytes); text) {
      if (auto json = base::ParseJson(*text); json) {
        if (auto parsed = parse(*json); parsed) {
          contacts = std::make_shared<const std::vector<MailingContact>>(std::move(*parsed));
        }
      }
    }
    std::lock_guard lock(mu_);
    // A null result is stored as well, so a broken file is not parsed again until its stamp
    // changes.
    files_[path.string()] = Entry{stamp, parse, contacts};
    return contacts;
  }

 private:
  struct Stamp {
    off_t size;
    time_t sec;
    long nsec;
    // Can tell a replaced file from the old one even when size and modification time agree.
    ino_t ino;
    bool operator==(const Stamp&) const = default;
  };
  struct Entry {
    Stamp stamp;
    Parser parse;
    std::shared_ptr<const std::vector<MailingContact>> contacts;  // null: unreadable
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> files_;
};

ParsedFiles& Cache() {
  static ParsedFiles* cache = new ParsedFiles();  // never destroyed: used until exit
  return *cache;
}

// The wave files of dir/data in ascending byte order of their names.
std::vector<fs::path> WaveFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir / "data", ec);
  // A folder without data/ has no wave files; that is not an error.
  if (ec) return out;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("contacts_") || !name.ends_with(".json") || name.size() < 14) continue;
    std::error_code type_ec;
    if (entry.is_directory(type_ec)) continue;
    out.push_back(entry.path());
  }
  // Directory order is unspecified, and the order decides which wave wins, because a later web
  // contact replaces an earlier one. Names compare as bytes, so contacts_10.json comes before
  // contacts_2.json, and the latter wins.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return out;
}

// Puts a contact under its key by the sources' rule: custom always wins, a web
// contact replaces what is there, anything else never replaces a web contact.
void Put(std::unordered_map<std::string, size_t>& index, std::vector<MailingContact>& table,
         const MailingContact& c) {
  std::string key = ContactKey(c.region, c.role);
  auto it = index.find(key);
  if (it == index.end()) {
    // The index holds positions, not pointers, since push_back may move the table's elements. The
    // new contact's position is the size before it is added.
    index.emplace(std::move(key), table.size());
    table.push_back(c);
    return;
  }
  MailingContact& there = table[it->second];
  // A base contact replaces another base contact but not a web one. A web contact would also
  // replace a custom one, so custom contacts win only because Merge puts them in last.
  if (c.source == kSourceCustom || c.source == kSourceWeb || there.source != kSourceWeb) {
    there = c;
  }
}

// Serialises the writers of one folder within the process.
std::shared_ptr<std::mutex> FolderMutex(const fs::path& dir) {
  static std::mutex mu;
  static auto* folders = new std::map<std::string, std::shared_ptr<std::mutex>>();
  std::error_code ec;
  // Different spellings of one folder, such as a relative path or one through a link, must lead to
  // the same mutex. If the path cannot be resolved, its normalised text serves as the key.
  fs::path key = fs::weakly_canonical(dir, ec);
  if (ec) key = dir.lexically_normal();
  std::lock_guard lock(mu);
  // Entries are never removed, so every later call for the same key gets the same mutex.
  auto& m = (*folders)[key.string()];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// Holds the folder's advisory lock (shared by every process writing there)
// while a read-change-write of "custom.json" runs.
class FolderLock {
 public:
  // The lock is on the folder, not on custom.json, which may not exist yet when the first contact
  // is saved.
  explicit FolderLock(const fs::path& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_.get() >= 0) {
      // A signal can interrupt the wait for another holder; only then is the call repeated.
      while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FolderLock() {
    if (fd_.get() >= 0) ::flock(fd_.get(), LOCK_UN);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  base::UniqueFd fd_;
};

// What keeps "custom.json" from being read: the file itself, its JSON, or
// the shape of its records.
enum class CustomFault { kNone, kUnreadable, kNotJson, kWrongShape };

// The custom list read from the file itself: empty when the file does not
// exist; the fault and its reason when it exists but cannot be read or decoded.
base::Result<std::vector<MailingContact>> ReadCustom(const fs::path& dir, CustomFault* fault) {
  *fault = CustomFault::kNone;
  // Read directly and not through the cache, which keeps a null for a bad file but not the reason.
  auto text = base::ReadFile(CustomPath(dir), kMaxRegistryFileBytes);
  if (!text) {
    // A missing file is the normal state before the first save, so it gives an empty list and
    // leaves the fault at kNone.
    if (text.error().Is(base::kNotFound)) return std::vector<MailingContact>{};
    *fault = CustomFault::kUnreadable;
    return std::unexpected(text.error());
  }
  auto json = base::ParseJson(*text);
  if (!json) {
    *fault = CustomFault::kNotJson;
    return std::unexpected(json.error());
  }
  auto parsed = ParseCustom(*json);
  if (!parsed) *fault = CustomFault::kWrongShape;
  return parsed;
}

// The custom list for an upsert: empty when the file does not exist; an error
// when it exists but cannot be read or decoded, so it is never overwritten.
base::Result<std::vector<MailingContact>> LoadCustomForWrite(const fs::path& dir) {
  CustomFault fault;
  auto list = ReadCustom(dir, &fault);
  if (list) return list;
  // Both branches cancel the write; they differ only in telling the user whether the file could
  // not be read or its contents are damaged.
  if (fault == CustomFault::kUnreadable) {
    return base::Fail("custom.json не прочитан, запись отменена: {}", list.error().What());
  }
  return base::Fail("custom.json повреждён, запись отменена (файл оставлен как есть): {}",
                    list.error().What());
}

// The contacts of the registry's own files (base and waves), which are never
// written.
std::vector<MailingContact> FileContacts(const fs::path& dir) {
  std::vector<MailingContact> table;
  std::unordered_map<std::string, size_t> index;
  // The base goes first and the waves follow in name order, so a web contact takes the place of a
  // base contact with the same key.
  if (auto base = Cache().Get(dir / kBaseFile, &ParseBase)) {
    for (const MailingContact& c : *base) Put(index, table, c);
  }
  for (const fs::path& wave : WaveFiles(dir)) {
    if (auto contacts = Cache().Get(wave, &ParseWave)) {
      for (const MailingContact& c : *contacts) Put(index, table, c);
    }
  }
  return table;
}

bool HasKey(const std::vector<MailingContact>& list, std::string_view region,
            std::string_view role) {
  return std::any_of(list.begin(), list.end(),
                     [&](const MailingContact& c) { return c.region == region && c.role == role; });
}

// Trims the key and checks it as every write does.
base::Result<> CheckKey(MailingContact& contact) {
  // Changes the caller's contact, so the trimmed region and role are what gets compared and saved:
  // " туризм " is stored as "туризм".
  contact.region = std::string(base::TrimSpace(contact.region));
  contact.role = std::string(base::TrimSpace(contact.role));
  if (contact.region.empty() || contact.role.empty()) {
    return base::Fail(base::kInvalidArgument, "region and role are required");
  }
  return ValidateRole(contact.role);
}

// Compares whole path components, not characters: "/srv/ab" is not under "/srv/a". A folder counts
// as under itself.
bool IsUnder(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

fs::path FindDirFrom(const fs::path& start) {
  if (start.empty() || start == ".") return {};
  fs::path d = start.lexically_normal();
  // A normalised path with a trailing slash has an empty last component. Dropping it turns "/a/b/"
  // into "/a/b", so that the walk does not visit the same folder twice and the comparison with the
  // home folder works.
  if (d.has_filename() == false && d.has_parent_path() && d != d.root_path()) d = d.parent_path();
  std::optional<fs::path> home;
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
    fs::path hp = fs::path(h).lexically_normal();
    if (!hp.has_filename() && hp.has_parent_path()) hp = hp.parent_path();
    // The home folder bounds the walk only when the start lies in it; from elsewhere the walk goes
    // up to the root.
    if (IsUnder(d, hp)) home = hp;
  }
  while (!d.empty() && d != ".") {
    std::error_code ec;
    if (fs::exists(d / "mailing" / kBaseFile, ec)) return d / "mailing";
    // Tested after the lookup, so the home folder itself is still searched. With HOME=/home/u and
    // a start of /home/u/p, the folders tried are /home/u/p and /home/u, but not /home.
    if (home && d == *home) break;
    fs::path parent = d.parent_path();
    // The root is its own parent, so without this stop the loop would never end there.
    if (parent == d) break;
    d = std::move(parent);
  }
  return {};
}

fs::path FindDir() { return FindDirFrom(apppaths::Root()); }

fs::path CustomPath(const fs::path& dir) { return dir / kCustomFile; }

std::vector<MailingContact> Merge(const fs::path& dir) {
  if (dir.empty()) return {};
  std::vector<MailingContact> table = FileContacts(dir);
  std::unordered_map<std::string, size_t> index;
  // FileContacts returns only its table, so the positions are rebuilt here for Put to find the
  // contacts that custom ones replace.
  for (size_t i = 0; i < table.size(); ++i) index[ContactKey(table[i].region, table[i].role)] = i;
  for (MailingContact c : LoadCustom(dir)) {
    // Set whatever the file says: a record saved with source "registry.json" would otherwise fail
    // to replace a web contact in Put.
    c.source = std::string(kSourceCustom);
    Put(index, table, c);
  }
  Sort(table);
  return table;
}

// Returns a copy of the cached list. A damaged file looks the same as an empty one here, so a list
// that will be written back must come from LoadCustomForWrite, and CustomProblem is the way to
// learn of the damage.
std::vector<MailingContact> LoadCustom(const fs::path& dir) {
  if (dir.empty()) return {};
  auto contacts = Cache().Get(CustomPath(dir), &ParseCustom);
  return contacts ? *contacts : std::vector<MailingContact>{};
}

// Replaces the whole file and takes no lock itself; EditCustom and UpsertCustom hold both locks
// from their read to this call, so that no change made in between is lost.
base::Result<> SaveCustom(const fs::path& dir, const std::vector<MailingContact>& contacts) {
  if (dir.empty()) return base::Fail("mailing dir not found");
  return base::WriteFileAtomic(CustomPath(dir), CustomFileText(contacts), 0644);
}

std::optional<CustomFileProblem> CustomProblem(const fs::path& dir) {
  if (dir.empty()) return std::nullopt;
  CustomFault fault;
  auto list = ReadCustom(dir, &fault);
  // A missing file ends here as well, since ReadCustom reports it as an empty list.
  if (list) return std::nullopt;
  std::string reason = fault == CustomFault::kUnreadable ? "его не удалось открыть"
                       : fault == CustomFault::kNotJson
                           ? "в нём ошибка разметки JSON"
                           : "его записи не в том виде, какой ждёт реестр";
  return CustomFileProblem{.reason = std::move(reason), .detail = list.error().What()};
}

base::Result<std::vector<MailingContact>> EditCustom(const fs::path& dir,
                                                     std::string_view was_region,
                                                     std::string_view was_role,
                                                     MailingContact contact) {
  if (dir.empty()) return base::Fail("mailing dir not found");
  QUOREL_RETURN_IF_ERROR(CheckKey(contact));
  was_region = base::TrimSpace(was_region);
  was_role = base::TrimSpace(was_role);
  // With the key unchanged this is a plain upsert. It must be handed over before the mutex is
  // taken, because UpsertCustom locks the same non-recursive mutex.
  if (contact.region == was_region && contact.role == was_role) {
    return UpsertCustom(dir, std::move(contact));
  }

  std::shared_ptr<std::mutex> mu = FolderMutex(dir);
  std::lock_guard lock(*mu);
  FolderLock folder_lock(dir);
  QUOREL_ASSIGN_OR_RETURN(std::vector<MailingContact> list, LoadCustomForWrite(dir));
  const std::vector<MailingContact> files = FileContacts(dir);
  // The files are never written, so a contact from them would stay under its old key and appear
  // beside the renamed one.
  if (HasKey(files, was_region, was_role)) {
    return base::Fail(base::kInvalidArgument,
                      "{} · {}: контакт из файлов реестра — его регион и роль не меняются; "
                      "добавьте новый контакт",
                      was_region, was_role);
  }
  // Checks both sources, so a rename cannot hide a contact of the files or create a second custom
  // record with the same key.
  if (HasKey(files, contact.region, contact.role) || HasKey(list, contact.region, contact.role)) {
    return base::Fail(base::kInvalidArgument, "{} · {}: такой контакт уже есть — измените его",
                      contact.region, contact.role);
  }
  // The user's contact takes its new key in its own place.
  auto at = std::find_if(list.begin(), list.end(), [&](const MailingContact& c) {
    return c.region == was_region && c.role == was_role;
  });
  if (at != list.end()) {
    *at = std::move(contact);
  } else {
    // The old key is in neither the files nor the custom list, so the contact is added as a new
    // one.
    list.push_back(std::move(contact));
  }
  QUOREL_RETURN_IF_ERROR(SaveCustom(dir, list));
  return list;
}

base::Result<std::vector<MailingContact>> UpsertCustom(const fs::path& dir,
                                                       MailingContact contact) {
  if (dir.empty()) return base::Fail("mailing dir not found");
  QUOREL_RETURN_IF_ERROR(CheckKey(contact));

  std::shared_ptr<std::mutex> mu = FolderMutex(dir);
  std::lock_guard lock(*mu);
  FolderLock folder_lock(dir);
  QUOREL_ASSIGN_OR_RETURN(std::vector<MailingContact> list, LoadCustomForWrite(dir));
  bool replaced = false;
  // Replaces the first record with this key where it stands, which keeps the file's order. Unlike
  // EditCustom it does not look at the registry's files: a custom record may share a key with one
  // of their contacts and then overrides it in Merge.
  for (MailingContact& c : list) {
    if (c.region == contact.region && c.role == contact.role) {
      c = contact;
      replaced = true;
      break;
    }
  }
  if (!replaced) list.push_back(std::move(contact));
  QUOREL_RETURN_IF_ERROR(SaveCustom(dir, list));
  return list;
}

base::Result<> SetVerified(const fs::path& dir, std::string_view region, std::string_view role,
                           bool verified) {
  MailingContact chosen;
  bool found = false;
  // Starts from the merged contact, so marking one from the base or a wave saves a full custom
  // copy of it. Later changes to that contact in the files no longer show, because the copy wins.
  for (const MailingContact& c : Merge(dir)) {
    if (c.region == region && c.role == role) {
      chosen = c;
      found = true;
      break;
    }
  }
  // A key found nowhere gives a record with only region, role and flag; UpsertCustom still refuses
  // it if either is blank or the role is unknown.
  if (!found) {
    chosen.region = std::string(region);
    chosen.role = std::string(role);
  }
  chosen.verified = verified;
  QUOREL_RETURN_IF_ERROR(UpsertCustom(dir, std::move(chosen)));
  return base::Ok();
}

}  // namespace quorel::contacts
