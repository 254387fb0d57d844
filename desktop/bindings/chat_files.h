#pragma once
// The attachments of a chat message as the page sends them. Present only in
// a build that has the service.

#if defined(QUOREL_HAVE_APP)

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/bindings/bindings.h"
#include "internal/app/attachments.h"
#include "internal/base/result.h"

namespace quorel::desktop {

// null is none; otherwise a list of records with "name" and "type" and the
// file: when the call has a body of bytes, the files lie in it one after
// another and each record gives its length in "size" (the lengths must add
// up to the body's); otherwise each record holds its base64, normally a data
// URL, in "data". Records with a blank name and no content are dropped.
base::Result<std::vector<app::FileInfo>> DecodeChatFiles(const nlohmann::json& records,
                                                         std::optional<CallArgs::ByteView> body);

}  // namespace quorel::desktop

#endif  // QUOREL_HAVE_APP
