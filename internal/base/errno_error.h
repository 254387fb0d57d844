#pragma once
// An error from a failed system call: the errno value decides the sentinel
// callers branch on (kNotFound, kPermissionDenied), `text` is the message.

#include <cerrno>
#include <string>
#include <utility>

#include "internal/base/error.h"

namespace quorel::base {

inline Error ErrnoError(int err, std::string text) {
  switch (err) {
    case ENOENT:
      return Error(kNotFound, std::move(text));
    case EACCES:
    case EPERM:
      return Error(kPermissionDenied, std::move(text));
    default:
      return Error(std::move(text));
  }
}

}  // namespace quorel::base
