/*
 * Turns a JSON value into indented text and hands it to the atomic writer.
 */
#include "internal/findings/json_file.h"

#include "internal/base/file.h"

namespace quorel::findings {

base::Result<> WriteJSONAtomic(const std::filesystem::path& path, const json& value) {
  return base::WriteFileAtomic(path, WriteJSONText(value, 2), 0600);
}

}  // namespace quorel::findings
