#pragma once
// Saving a DOCX editing session: the stored document loaded again, the
// edited HTML spliced in by the live save pipeline, and the result written
// as a new time-stamped file in the export folder. The session stays as it
// was, so it can be saved again. Thread-safe (nothing shared in memory).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/docedit/records.h"
#include "internal/docedit/sessions.h"

namespace quorel::docedit {

// Answer of a save, in the keys the front end reads ("url", "path", "name",
// "size", "report" with "changed", "gear2", "noChange", and "warnings").
struct DocxSaveResult {
  std::string url;  // "/api/export-file/" + name
  std::filesystem::path path;
  std::string name;
  int64_t size = 0;
  SpliceReport report;
  std::vector<std::string> warnings;
  std::string Json() const;
};

// QUOREL_DOCX_EXPORT_DIR (trimmed) when set, else "exports" in the
// workspace state folder.
std::filesystem::path DocxExportDir(const std::filesystem::path& state_dir);

// "YYYYMMDD-hhmmss-STEM.docx" in local time. The stem is the cleaned title,
// else the cleaned stored name without its extension, else that name with
// only ASCII letters, digits, "_" and "-" kept ("export" when empty).
std::string DocxExportName(std::string_view title, std::string_view name, base::WallTime now);

// Errors carry a DocxStatus: 404 "docx session not found", 400 "invalid
// docx: …", the refusal or edit conflict with its code, message and blocks
// (400 or 409), 500 with the system's text when the folder or file cannot
// be written; a plain error of the pipeline passes unchanged. Nothing is
// written on failure. The file is written atomically under a name of its
// own: a name already taken gets "-2", "-3", … before ".docx".
base::Result<DocxSaveResult> SaveDocxSession(DocxSessions& sessions, std::string_view id,
                                             std::string_view html, std::string_view title,
                                             const std::filesystem::path& export_dir,
                                             base::WallTime now);

}  // namespace quorel::docedit
