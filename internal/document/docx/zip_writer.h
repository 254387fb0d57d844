#pragma once
// An in-memory ZIP archive written with libzip: Deflate entries in the order
// they are added, no modification times, so equal input gives equal bytes.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace quorel::document {

// The archive of `entries` (name, bytes), in that order.
base::Result<std::string> WriteZip(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace quorel::document
