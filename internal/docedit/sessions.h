#pragma once
// DOCX editing sessions: opening a document for live editing stores its
// bytes unchanged as two files in the session folder (the id followed by
// ".docx" and ".json"), so a later save can splice into exactly those bytes.
// No session state is held in memory. Every file is opened beneath the
// session folder without following links, and an id is checked before it
// becomes part of a path. Thread-safe (the calls share nothing in memory).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/result.h"

namespace quorel::docedit {

inline constexpr size_t kDocxSessionIDHex = 32;
inline constexpr std::chrono::seconds kDocxSessionTTL{7 * 24 * 3600};
inline constexpr int64_t kDocxSessionMaxDisk = int64_t{256} << 20;

// Exactly 32 characters from 0-9, a-f, A-F.
bool ValidDocxSessionID(std::string_view id);

// Where the sessions of a workspace live: QUOREL_DOCX_SESSION_DIR (trimmed)
// when set, else the folder "docx" of the workspace state folder.
struct DocxSessionFolder {
  std::filesystem::path root;      // opened as is
  std::filesystem::path relative;  // beneath root, no links: "docx" or ""
  std::filesystem::path Path() const { return relative.empty() ? root : root / relative; }
};
DocxSessionFolder DocxSessionDir(const std::filesystem::path& state_dir);

struct DocxSessionMeta {
  std::string id;
  std::string name;
  std::string main_part;
  int64_t size = 0;
  std::string sha256;
  std::string created_at;
};

struct LoadedDocxSession {
  std::string data;
  DocxSessionMeta meta;  // fields empty when the metadata file is missing or unreadable
};

// Answer of Open, in the keys the front end reads ("sessionId", "name",
// "html", "blocks", "rawCount", "warnings").
struct DocxOpenResult {
  std::string session_id;
  std::string name;  // "document.docx" when the given name is blank
  std::string html;
  int64_t blocks = 0;
  int64_t raw_count = 0;
  std::vector<std::string> warnings;
  std::string Json() const;
};

// The "docx session not found" error of a missing or invalid session.
inline constexpr base::ErrorId kDocxSessionNotFound{"docx session not found"};

class DocxSessions {
 public:
  DocxSessions(DocxSessionFolder folder, base::Clock& clock) : folder_(std::move(folder)), clock_(clock) {}

  // Opens a document for live editing and stores it as a new session.
  // Errors carry a DocxStatus (see PrepareLiveEdit), and 500 "docx session:
  // …" when the session files cannot be written; no session is left then.
  base::Result<DocxOpenResult> Open(std::string_view data, std::string_view name);
  // Removes the session's files; always succeeds (a failure is logged).
  void Discard(std::string_view id);

  // A new session holding `data`; runs the cleanup first.
  base::Result<std::string> Create(std::string_view data, std::string_view name, std::string_view main_part);
  // kDocxSessionNotFound for an invalid id or an unreadable document file.
  base::Result<LoadedDocxSession> Load(std::string_view id);
  // Removes sessions older than kDocxSessionTTL, then the oldest while the
  // documents take more than kDocxSessionMaxDisk. Other files stay.
  void Cleanup();

 private:
  base::Result<> MakeFolder();
  DocxSessionFolder folder_;
  base::Clock& clock_;
};

}  // namespace quorel::docedit
