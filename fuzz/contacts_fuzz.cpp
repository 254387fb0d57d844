// The contacts registry's files (a mailing folder anyone may hand over): the
// user's own "custom.json" reads back from what it writes; a contact added to
// it keeps every contact that was there, and a file that does not read is
// left byte for byte as it was. The same bytes as the registry's own files
// merge into one sorted list with one contact per region and role.

#include <fuzzer/FuzzedDataProvider.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/contacts/contact.h"
#include "internal/contacts/mailing.h"

namespace {

namespace fs = std::filesystem;
namespace contacts = quorel::contacts;
using contacts::MailingContact;
using quorel::fuzz::Check;

// The contacts of a custom file's text, or nothing when a reader refuses it.
std::optional<std::vector<MailingContact>> ReadList(std::string_view text) {
  auto json = quorel::base::ParseJson(text);
  if (!json || !json->is_array()) return std::nullopt;
  std::vector<MailingContact> list;
  for (const nlohmann::json& item : *json) {
    auto c = contacts::ContactFromJson(item);
    if (!c) return std::nullopt;
    list.push_back(std::move(c).value());
  }
  return list;
}

const fs::path& Folder() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
                       "quorel-contacts-fuzz-XXXXXX";
    Check(::mkdtemp(tmpl.data()) != nullptr);
    fs::create_directories(fs::path(tmpl) / "data");
    return fs::path(tmpl);
  }();
  // Gone when the run ends (libFuzzer leaves through exit).
  static const bool cleanup = std::atexit([] {
    std::error_code ignored;
    fs::remove_all(Folder(), ignored);
  }) == 0;
  (void)cleanup;
  return dir;
}

// Each file written gets a time of its own, so that no read is taken for
// the one before.
void Put(const fs::path& path, std::string_view text) {
  static int64_t tick = 0;
  Check(quorel::base::WriteFileAtomic(path, text).has_value());
  ++tick;
  const timespec times[2] = {{tick, 0}, {tick, 0}};
  Check(::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0);
}

std::string Slurp(const fs::path& path) {
  auto text = quorel::base::ReadFile(path, contacts::kMaxRegistryFileBytes);
  Check(text.has_value());
  return *text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // What reads writes a text that reads back the same and writes the same.
  const auto list = ReadList(text);
  if (list) {
    const std::string once = contacts::CustomFileText(*list);
    auto back = ReadList(once);
    Check(back.has_value() && *back == *list);
    Check(contacts::CustomFileText(*back) == once);
  }

  // An added contact, through the file.
  const fs::path& dir = Folder();
  const fs::path custom = contacts::CustomPath(dir);
  Put(custom, text);
  FuzzedDataProvider in(data, size);
  MailingContact added;
  // Now and then the region of a contact already there (a write trims the
  // key and refuses an empty one).
  added.region = "Область";
  if (list && !list->empty() && in.ConsumeBool()) {
    const std::string& there = (*list)[0].region;
    if (!there.empty() && quorel::base::TrimSpace(there) == there) added.region = there;
  }
  added.role = std::string(contacts::kRoles[in.ConsumeIntegralInRange<size_t>(0, 4)]);
  added.email = "added@example.test";
  added.verified = true;
  auto upserted = contacts::UpsertCustom(dir, added);
  if (!list) {
    Check(!upserted.has_value());
    Check(Slurp(custom) == text);
  } else {
    Check(upserted.has_value());
    std::vector<MailingContact> want = *list;
    bool replaced = false;
    for (MailingContact& c : want) {
      if (!replaced && c.region == added.region && c.role == added.role) {
        c = added;
        replaced = true;
      }
    }
    if (!replaced) want.push_back(added);
    Check(*upserted == want);
    auto stored = ReadList(Slurp(custom));
    Check(stored.has_value() && *stored == want);
  }

  // The registry's own files hold the same bytes.
  Put(dir / "registry.json", text);
  Put(dir / "data" / "contacts_1.json", text);
  const std::vector<MailingContact> merged = contacts::Merge(dir);
  std::set<std::string> keys;
  for (size_t i = 0; i < merged.size(); ++i) {
    Check(keys.insert(contacts::ContactKey(merged[i].region, merged[i].role)).second);
    if (i > 0) {
      const MailingContact& a = merged[i - 1];
      const MailingContact& b = merged[i];
      Check(a.region < b.region ||
            (a.region == b.region && contacts::RoleRank(a.role) <= contacts::RoleRank(b.role)));
    }
  }
  return 0;
}
