#pragma once
// The session database's schema and its idempotent migration, run on every
// opening. Private to the module.

#include "internal/base/result.h"

namespace quorel::sqlite {
class Connection;
}

namespace quorel::session::internal {

// Creates what is missing and adds missing columns ("duplicate column" errors
// are expected and ignored, other column errors logged); missing tables and
// indexes that cannot be made fail. Ends with the back-fill of the usage totals.
base::Result<> Migrate(sqlite::Connection& conn);

}  // namespace quorel::session::internal
