/*
 * Builds one line of Russian text from held recipients, giving each quoted name a single reason.
 */
#include "internal/teamsync/held_names.h"

namespace quorel::teamsync {

std::string HeldNames(const std::vector<teamproto::HeldKey>& entries) {
  std::string out;
  for (const teamproto::HeldKey& e : entries) {
    if (!out.empty()) out += ", ";
    out += "«";
    out += e.profile.empty() ? std::string("без имени") : e.profile;
    out += "»";
    // A damaged key is tested first and hides a rejection set beside it.
    if (e.no_key) {
      out += " (не может получать: ключ повреждён)";
    } else if (e.rejected) {
      out += " (отклонён)";
    } else {
      out += " (ключ не подтверждён)";
    }
  }
  return out;
}

}  // namespace quorel::teamsync
