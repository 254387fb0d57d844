#pragma once
// The mailing folder: finding it, merging its files into one contact list
// ("registry.json", the wave files "data/contacts_*.json", "custom.json"),
// and writing the user's own contacts to "custom.json", the only file ever
// written. Thread-safe: merges share only a cache of parsed files (checked
// against each file's size, time and inode on every read); writes to one folder
// are serialised within the process and, by a lock on the folder, across
// processes, and each replaces "custom.json" atomically.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/contacts/contact.h"

namespace quorel::contacts {

// Files larger than this are skipped when reading.
inline constexpr size_t kMaxRegistryFileBytes = 256u << 20;

// The folder "mailing" holding "registry.json" (a file or a folder) in `start`
// or the nearest folder above it; empty when none. The walk stops at the
// user's home folder when `start` lies inside it.
std::filesystem::path FindDirFrom(const std::filesystem::path& start);
// FindDirFrom of the workspace root (not the process's current folder).
std::filesystem::path FindDir();

// The merged, sorted contacts of a mailing folder; never fails: a missing or
// unreadable file, or one of the wrong shape, is skipped. Empty for an empty dir.
std::vector<MailingContact> Merge(const std::filesystem::path& dir);

// dir/"custom.json".
std::filesystem::path CustomPath(const std::filesystem::path& dir);
// The contacts of "custom.json"; empty on any failure.
std::vector<MailingContact> LoadCustom(const std::filesystem::path& dir);
// Replaces "custom.json" with `contacts` atomically (synced before the rename).
base::Result<> SaveCustom(const std::filesystem::path& dir,
                          const std::vector<MailingContact>& contacts);
// Puts `contact` (region and role trimmed) into "custom.json", replacing the
// contact of the same region and role. Fails with "mailing dir not found",
// "region and role are required", "unknown role: …", or when "custom.json"
// exists but cannot be read or decoded (the file is then left as it is).
// Returns the new custom list.
base::Result<std::vector<MailingContact>> UpsertCustom(const std::filesystem::path& dir,
                                                       MailingContact contact);
// An edit that may have changed the region or role of the contact of
// `was_region` and `was_role`: the user's contact of that key takes the new
// values in its place, so the list still holds one contact. Fails as
// UpsertCustom does, and when another contact holds the new key or the old
// one comes from the registry's own files (never written, it would stay
// listed beside the new one); "custom.json" is then left as it is.
base::Result<std::vector<MailingContact>> EditCustom(const std::filesystem::path& dir,
                                                     std::string_view was_region,
                                                     std::string_view was_role,
                                                     MailingContact contact);
// Why "custom.json" exists but cannot be read or decoded (its contacts are
// then missing from the merged list): what happened in the user's words and
// the reader's own text as its detail. Nullopt when it reads or is absent.
struct CustomFileProblem {
  std::string reason{};
  std::string detail{};
};
std::optional<CustomFileProblem> CustomProblem(const std::filesystem::path& dir);
// Writes the merged contact of region and role (or a bare one) with the given
// flag into "custom.json".
base::Result<> SetVerified(const std::filesystem::path& dir, std::string_view region,
                           std::string_view role, bool verified);

}  // namespace quorel::contacts
