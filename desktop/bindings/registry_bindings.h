#pragma once
// The page's finding-registry and backlog operations: listing, adding and
// editing findings and backlog tasks through the service's registry store,
// which validates, stamps and saves them. Present only in a build that has
// the service.

namespace quorel::app {
class Service;
}  // namespace quorel::app

namespace quorel::desktop {

class Bindings;

#if defined(QUOREL_HAVE_APP)
// Adds RegistryList, RegistryUpsert, RegistryUpdate, BacklogList,
// BacklogUpsert and BacklogUpdate over `service` (borrowed).
void RegisterRegistryBindings(Bindings& b, app::Service& service);
#endif

}  // namespace quorel::desktop
