/*
 * Reads a reply's error text, treating a missing or non-string member as none.
 */
#include "internal/teamsync/file_reply.h"

namespace quorel::teamsync {

std::string FileReply::error() const {
  auto it = body.find("error");
  if (it != body.end() && it->is_string()) return it->get<std::string>();
  return "";
}

}  // namespace quorel::teamsync
