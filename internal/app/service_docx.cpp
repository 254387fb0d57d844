// Live editing of an existing DOCX: the sessions kept in the workspace's
// state folder and the saves written among its exports.

#include "internal/app/service.h"
#include "internal/docedit/docx_save.h"
#include "internal/docedit/sessions.h"

namespace quorel::app {

base::Result<docedit::DocxOpenResult> Service::DocxOpen(std::string_view data,
                                                        std::string_view name) const {
  docedit::DocxSessions sessions(docedit::DocxSessionDir(state_dir_), clock_);
  return sessions.Open(data, name);
}

base::Result<docedit::DocxSaveResult> Service::DocxSave(std::string_view session_id,
                                                        std::string_view html,
                                                        std::string_view title) const {
  docedit::DocxSessions sessions(docedit::DocxSessionDir(state_dir_), clock_);
  return docedit::SaveDocxSession(sessions, session_id, html, title,
                                  docedit::DocxExportDir(state_dir_), clock_.Now());
}

void Service::DocxDiscard(std::string_view session_id) const {
  docedit::DocxSessions sessions(docedit::DocxSessionDir(state_dir_), clock_);
  sessions.Discard(session_id);
}

}  // namespace quorel::app
