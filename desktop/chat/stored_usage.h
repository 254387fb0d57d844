#pragma once
// What the session store recorded of a session's own model calls, for the
// chat's spend figures: they go on from there after a restart.

#include "desktop/chat/turn_bridge.h"

namespace quorel::session {
class SqliteSessionStore;
}  // namespace quorel::session

namespace quorel::desktop {

// A reader of the session's recorded turn calls (source "fact"; side calls
// such as summaries are not a turn's usage) summed up. The store is borrowed
// and must outlive the reader. Errors are the store's, wrapped.
StoredUsage StoredUsageOf(session::SqliteSessionStore& store);

}  // namespace quorel::desktop
