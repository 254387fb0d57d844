#pragma once
// An error from a failed system call: the errno value decides the sentinel
// callers branch on (kNotFound, kPermissionDenied, kNoSpace), `text` is the
// message, and the value itself travels as the payload.

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace quorel::base {

// The file system is full (or the user's quota is spent).
inline constexpr ErrorId kNoSpace{"no space left on device"};

// What the user reads when a file could not be written for want of space:
// the text and the file's own name, never a folder of the program's.
inline constexpr std::string_view kNoSpaceText = "недостаточно места на диске";
inline std::string NoSpaceMessage(std::string_view file_name) {
  std::string out(kNoSpaceText);
  if (!file_name.empty()) out.append(": ").append(file_name);
  return out;
}
// The status such a refusal answers with (Insufficient Storage).
inline constexpr int kNoSpaceStatus = 507;

// The errno value an ErrnoError carries as its payload.
struct SystemErrno {
  int value = 0;
};

inline Error ErrnoError(int err, std::string text) {
  Error e = [&] {
    switch (err) {
      case ENOENT:
        return Error(kNotFound, std::move(text));
      case EACCES:
      case EPERM:
        return Error(kPermissionDenied, std::move(text));
      case ENOSPC:
      case EDQUOT:
        return Error(kNoSpace, std::move(text));
      default:
        return Error(std::move(text));
    }
  }();
  e.SetPayload(SystemErrno{err});
  return e;
}

// The errno value of `e` (or of an error in its causes), EIO when it has none.
inline int ErrnoOf(const Error& e) {
  const SystemErrno* found = e.Payload<SystemErrno>();
  return found != nullptr && found->value != 0 ? found->value : EIO;
}

}  // namespace quorel::base
