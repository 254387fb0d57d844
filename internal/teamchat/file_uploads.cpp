// The announced file uploads of the team-chat store, their keys sealed at
// rest, and the lookup of a received file event. Keys never reach a log line
// or an error text.

#include "internal/secrets/secret_box.h"
#include "internal/sqlite/database.h"
#include "internal/teamchat/store.h"

namespace quorel::teamchat {
namespace {

using base::Result;

// The label goes to both Seal and Open, so it must come out the same each time. Id "f1" gives
// "teamchat.file_uploads.f1". With a new format, rows already stored would be opened under a label
// other than the one they were sealed with.
std::string FileKeyLabel(std::string_view file_id) {
  return fmt::format("teamchat.file_uploads.{}", file_id);
}

}  // namespace

// The row starts in state 'uploading' and is stamped with Now(). This is a plain INSERT, so an
// existing row is not overwritten from here.
Result<> Store::AddFileUpload(std::string_view file_id, std::string_view room_id,
                              std::string_view name, std::string_view mime, int64_t size,
                              std::string_view key) {
  // Sealing comes before the lock, so mu_ is not held meanwhile, and a failure returns before the
  // database is touched.
  QUOREL_ASSIGN_OR_RETURN(std::string sealed, secrets_->Seal(ctx_, key, FileKeyLabel(file_id)));
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement stmt,
      conn.Prepare("INSERT INTO file_uploads (file_id, room_id, name, mime, size, key, state, "
                   "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'uploading', ?7)"));
  stmt.Bind(1, file_id).Bind(2, room_id).Bind(3, name).Bind(4, mime).Bind(5, size);
  // The sealed key is binary, so it is bound as a blob and read back with Blob.
  stmt.BindBlob(6, sealed).Bind(7, Now());
  return stmt.Run();
}

Result<FileUpload> Store::GetFileUpload(std::string_view file_id) {
  FileUpload up;
  std::string stored;
  {
    std::lock_guard lock(mu_);
    QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement sel,
        conn.Prepare("SELECT file_id, room_id, name, mime, size, key, state FROM file_uploads "
                     "WHERE file_id = ?1"));
    sel.Bind(1, file_id);
    QUOREL_ASSIGN_OR_RETURN(bool row, sel.Step());
    if (!row) return base::Fail(base::kNotFound, "teamchat: upload {} не найден", file_id);
    // The key stays empty here because column 5 still holds the sealed bytes. They go to stored,
    // and state is therefore column 6.
    up = {sel.String(0), sel.String(1), sel.String(2), sel.String(3), sel.Int(4), {},
          sel.String(6)};
    stored = sel.Blob(5);
  }
  // The row has been copied out, so the key is opened after mu_ is released.
  auto key = secrets_->Open(ctx_, stored, FileKeyLabel(file_id));
  // A key that does not open fails the whole lookup, so the caller does not get a record with an
  // empty key.
  if (!key) return key.error().Wrap("teamchat: файловый ключ не открывается");
  up.key = std::move(*key);
  return up;
}

// The state text is stored as given. An id without a row changes nothing and still succeeds, so
// success does not prove that the upload exists.
Result<> Store::SetFileUploadState(std::string_view file_id, std::string_view state) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt,
                          conn.Prepare("UPDATE file_uploads SET state = ?2 WHERE file_id = ?1"));
  stmt.Bind(1, file_id).Bind(2, state);
  return stmt.Run();
}

// A DELETE that matches no row is no error in SQLite, so deleting twice is harmless.
Result<> Store::DeleteFileUpload(std::string_view file_id) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt,
                          conn.Prepare("DELETE FROM file_uploads WHERE file_id = ?1"));
  stmt.Bind(1, file_id);
  return stmt.Run();
}

Result<RoomEvent> Store::EventByFileID(std::string_view room_id, std::string_view file_id) {
  std::string json;
  {
    std::lock_guard lock(mu_);
    QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
    // json_extract raises an error on malformed JSON, which is why json_valid stands before it.
    // The highest seq wins, whatever the order of saving: of 1, 5 and 3 the event with 5 is
    // returned.
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement sel,
        conn.Prepare("SELECT event_json FROM events WHERE room_id = ?1 "
                     "AND json_valid(event_json) AND json_extract(event_json, '$.kind') = 'file' "
                     "AND json_extract(event_json, '$.file_id') = ?2 ORDER BY seq DESC LIMIT 1"));
    sel.Bind(1, room_id).Bind(2, file_id);
    QUOREL_ASSIGN_OR_RETURN(bool row, sel.Step());
    if (!row) return base::Fail(base::kNotFound, "teamchat: файл {} не найден", file_id);
    json = sel.String(0);
  }
  // Parsing works on the copied text and needs no lock.
  return teamproto::FromJson<RoomEvent>(json);
}

}  // namespace quorel::teamchat
