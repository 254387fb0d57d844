// Live editing of an existing DOCX: the sessions kept in the workspace's
// state folder and the saves written among its exports.

#include "internal/app/http_error.h"
#include "internal/app/service.h"
#include "internal/docedit/docx_save.h"
#include "internal/docedit/sessions.h"

namespace quorel::app {
namespace {

// A live-editing error as every error of the service: the status live
// editing chose becomes the error's HTTP status, which the page is given;
// the error itself, with its blocks, stays as the cause.
template <class T>
base::Result<T> WithHttpStatus(base::Result<T> r) {
  if (r) return r;
  const int code = docedit::DocxStatusCode(r.error());
  if (code == 0 || HttpCode(r.error()) != 0) return r;
  return std::unexpected(
      base::Error::WithCause(r.error().What(), r.error()).SetPayload(HttpStatus{code}));
}

}  // namespace

base::Result<docedit::DocxOpenResult> Service::DocxOpen(std::string_view data,
                                                        std::string_view name) const {
  docedit::DocxSessions sessions(docedit::DocxSessionDir(state_dir_), clock_);
  return WithHttpStatus(sessions.Open(data, name));
}

base::Result<docedit::DocxSaveResult> Service::DocxSave(std::string_view session_id,
                                                        std::string_view html,
                                                        std::string_view title) const {
  docedit::DocxSessions sessions(docedit::DocxSessionDir(state_dir_), clock_);
  return WithHttpStatus(docedit::SaveDocxSession(sessions, session_id, html, title,
                                                 docedit::DocxExportDir(state_dir_), clock_.Now()));
}

void Service::DocxDiscard(std::string_view session_id) const {
  docedit::DocxSessions sessions(docedit::DocxSessionDir(state_dir_), clock_);
  sessions.Discard(session_id);
}

}  // namespace quorel::app
