/*
 * Keeps the documents opened for live editing as pairs of files in a session folder, an id with
 * .docx for the bytes and the same id with .json for the metadata. Open prepares the document and
 * has Create store it, Load reads a pair back by id, and Discard removes it. The folder on disk is
 * the state these calls share. Each Create first runs Cleanup, which drops expired sessions and
 * then the oldest ones while the total size is over the limit.
 */
#include "internal/docedit/sessions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/beneath.h"
#include "internal/base/digest.h"
#include "internal/base/errno_error.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/docedit/live_open.h"
#include "internal/docedit/records.h"

namespace quorel::docedit {
namespace {

// A session document is never larger than the package limits allow; the
// cap only keeps a planted file from being read whole.
constexpr size_t kMaxSessionRead = size_t{256} << 20;
constexpr size_t kMaxMetaRead = size_t{1} << 20;

base::FileBeneath In(const DocxSessionFolder& f, const std::string& name) {
  return {f.root, f.relative.empty() ? std::filesystem::path(name) : f.relative / name,
          base::BeneathLinks::kNoLinks};
}

// The session folder itself, opened beneath its root without links.
base::Result<base::UniqueFd> OpenSessionFolder(const DocxSessionFolder& f) {
  QUOREL_ASSIGN_OR_RETURN(base::UniqueFd root, base::OpenFolder(f.root));
  // With an empty relative part, as the environment override gives, the root is itself the session
  // folder.
  if (f.relative.empty()) return root;
  return base::OpenBeneath(root.get(), f.relative.string(), O_RDONLY | O_DIRECTORY, 0,
                           base::BeneathLinks::kNoLinks);
}

// Removes one file of the session folder; a missing file is fine.
void RemoveQuietly(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    base::Log("docedit", "remove docx session file {}: {}", name, std::strerror(errno));
  }
}

void RemoveSessionFiles(int dir, const std::string& id) {
  RemoveQuietly(dir, id + ".docx");
  RemoveQuietly(dir, id + ".json");
}

// Load looks these keys up by name, so a key renamed here must be renamed there too, or its field
// stays at the default.
std::string MetaJson(const DocxSessionMeta& m) {
  base::JsonWriter w(base::JsonOptions{.escape_html = true, .prefix = "", .indent = "  "});
  w.BeginObject()
      .Field("id", m.id)
      .Field("name", m.name)
      .Field("mainPart", m.main_part)
      .Field("size", m.size)
      .Field("sha256", m.sha256)
      .Field("created_at", m.created_at)
      .EndObject();
  return w.Take();
}

}  // namespace

// The id becomes part of a file name, so the exact length and hex digits alone are accepted; a
// slash or a dot cannot get into the path.
bool ValidDocxSessionID(std::string_view id) {
  if (id.size() != kDocxSessionIDHex) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The override wins only when something is left after trimming; a variable set to blanks falls
// back to the docx folder under the state directory.
DocxSessionFolder DocxSessionDir(const std::filesystem::path& state_dir) {
  if (const char* env = std::getenv("QUOREL_DOCX_SESSION_DIR")) {
    std::string_view v = base::TrimSpace(env);
    if (!v.empty()) return {std::filesystem::path(v), {}};
  }
  return {state_dir, "docx"};
}

std::string DocxOpenResult::Json() const {
  base::JsonWriter w;
  w.BeginObject()
      .Field("sessionId", session_id)
      .Field("name", name)
      .Field("html", html)
      .Field("blocks", blocks)
      .Field("rawCount", raw_count)
      .Key("warnings")
      .BeginArray();
  for (const std::string& s : warnings) w.String(s);
  w.EndArray().EndObject();
  return w.Take();
}

// The root is made as an ordinary path, while the part beneath it is made without following links.
// Create calls this each time, so a folder removed in the meantime comes back.
base::Result<> DocxSessions::MakeFolder() {
  std::error_code ec;
  std::filesystem::create_directories(folder_.root, ec);
  if (ec) return base::Fail("mkdir {}: {}", folder_.root.string(), ec.message());
  if (folder_.relative.empty()) return base::Ok();
  return base::MakeFolders({folder_.root, folder_.relative, base::BeneathLinks::kNoLinks}, 0755);
}

base::Result<DocxOpenResult> DocxSessions::Open(std::string_view data, std::string_view name) {
  // Preparing comes first, so a document that cannot be edited returns its error before any
  // session file is written.
  QUOREL_ASSIGN_OR_RETURN(LiveDocument doc, PrepareLiveEdit(data));
  auto id = Create(data, name, doc.main_part);
  if (!id && id.error().Is(base::kNoSpace)) {
    // Said as such, with the user's file alone: the session folder is the
    // program's own.
    return DocxHttpError(base::kNoSpaceStatus, base::NoSpaceMessage(base::TrimSpace(name)));
  }
  if (!id) return DocxHttpError(500, "docx session: " + id.error().What());
  DocxOpenResult out;
  out.session_id = std::move(*id);
  // The default name is for the result only; Create has stored the name as it was given.
  out.name = base::TrimSpace(name).empty() ? std::string("document.docx") : std::string(name);
  out.html = std::move(doc.html);
  out.blocks = doc.blocks;
  out.raw_count = doc.raw_count;
  out.warnings = std::move(doc.warnings);
  return out;
}

// Nothing is reported to the caller: a malformed id or a missing folder counts as already
// discarded, and other failures are only logged.
void DocxSessions::Discard(std::string_view id) {
  if (!ValidDocxSessionID(id)) return;
  auto dir = OpenSessionFolder(folder_);
  if (!dir) {
    if (!dir.error().Is(base::kNotFound)) {
      base::Log("docedit", "discard docx session: {}", dir.error().What());
    }
    return;
  }
  RemoveSessionFiles(dir->get(), std::string(id));
}

base::Result<std::string> DocxSessions::Create(std::string_view data, std::string_view name,
                                               std::string_view main_part) {
  QUOREL_RETURN_IF_ERROR(MakeFolder());
  // Runs before the write, so this call cannot remove the document it is about to store. The
  // folder may therefore stand above the size limit by that document until the next Create.
  Cleanup();
  // Two hex digits come from one random byte, hence half the id's length.
  std::string id = base::RandomHex(kDocxSessionIDHex / 2);
  QUOREL_RETURN_IF_ERROR(base::WriteFileAtomic(In(folder_, id + ".docx"), data, 0600));
  DocxSessionMeta meta;
  meta.id = id;
  meta.name = std::string(name);
  meta.main_part = std::string(main_part);
  meta.size = static_cast<int64_t>(data.size());
  meta.sha256 = base::Sha256Hex(data);
  meta.created_at = base::FormatRfc3339(
      std::chrono::floor<std::chrono::seconds>(clock_.Now()), base::TimeZone::kUtc);
  // The document was written first, so a failure here takes it away again; otherwise it would stay
  // as a session whose id no one was given, until Cleanup removed it.
  if (auto w = base::WriteFileAtomic(In(folder_, id + ".json"), MetaJson(meta), 0600); !w) {
    if (auto dir = OpenSessionFolder(folder_)) RemoveQuietly(dir->get(), id + ".docx");
    return std::unexpected(w.error());
  }
  return id;
}

// A malformed id and an unreadable document give the same not-found error. The metadata is
// optional: if its file is missing or cannot be parsed, the document is still returned with
// default fields.
base::Result<LoadedDocxSession> DocxSessions::Load(std::string_view id) {
  if (!ValidDocxSessionID(id)) return base::Error(kDocxSessionNotFound);
  auto data = base::ReadFile(In(folder_, std::string(id) + ".docx"), kMaxSessionRead);
  if (!data) return base::Error(kDocxSessionNotFound);
  LoadedDocxSession out;
  out.data = std::move(*data);
  if (auto meta = base::ReadFile(In(folder_, std::string(id) + ".json"), kMaxMetaRead)) {
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
    // skips the fields below.
    auto j = nlohmann::json::parse(*meta, nullptr, false);
    if (j.is_object()) {
      auto text = [&](const char* key, std::string& field) {
        if (auto it = j.find(key); it != j.end() && it->is_string()) field = it->get<std::string>();
      };
      text("id", out.meta.id);
      text("name", out.meta.name);
      text("mainPart", out.meta.main_part);
      text("sha256", out.meta.sha256);
      text("created_at", out.meta.created_at);
      if (auto it = j.find("size"); it != j.end() && it->is_number_integer()) {
        out.meta.size = it->get<int64_t>();
      }
    }
  }
  return out;
}

// Works in two passes: the first removes expired sessions and adds up the sizes of the rest, the
// second removes the oldest while the total is over the limit. If the folder cannot be opened or
// listed it does nothing, and Create goes on.
void DocxSessions::Cleanup() {
  auto dir = OpenSessionFolder(folder_);
  if (!dir) return;
  auto names = base::ListFolder(dir->get());
  if (!names) return;
  struct Sess {
    std::string id;
    int64_t size;
    base::WallTime mtime;
  };
  std::vector<Sess> kept;
  const base::WallTime now = clock_.Now();
  int64_t total = 0;
  for (const std::string& n : *names) {
    // Five is the length of ".docx". Only the documents are looked at and counted; a .json file
    // goes together with its document.
    if (n.size() != kDocxSessionIDHex + 5 || !n.ends_with(".docx")) continue;
    std::string id = n.substr(0, kDocxSessionIDHex);
    if (!ValidDocxSessionID(id)) continue;
    struct stat st {};
    if (::fstatat(dir->get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Only plain files count; a link or a folder with a session's name stays.
    if (!S_ISREG(st.st_mode)) continue;
    base::WallTime mtime = base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // Age runs from the last write of the .docx file, so loading a session does not extend it. One
    // exactly as old as the limit is kept.
    if (now - mtime > kDocxSessionTTL) {
      RemoveSessionFiles(dir->get(), id);
      continue;
    }
    kept.push_back({std::move(id), static_cast<int64_t>(st.st_size), mtime});
    total += static_cast<int64_t>(st.st_size);
  }
  if (total <= kDocxSessionMaxDisk) return;
  std::sort(kept.begin(), kept.end(), [](const Sess& a, const Sess& b) { return a.mtime < b.mtime; });
  // With a limit of 10 and sizes 6, 5 and 4 from the oldest on, the total is 15; removing the 6
  // leaves 9, and the loop stops with two sessions kept.
  for (const Sess& s : kept) {
    if (total <= kDocxSessionMaxDisk) break;
    RemoveSessionFiles(dir->get(), s.id);
    total -= s.size;
  }
}

}  // namespace quorel::docedit
