#pragma once
// The page's operations that reach the application service: sessions and
// their rollback, turn controls, settings and providers. Present only in a
// build that has the service.

#include <memory>

#include "desktop/bindings/app.h"

namespace quorel::app {
class Service;
}

namespace quorel::desktop {

#if defined(QUOREL_HAVE_APP)
// Binds the service (borrowed: it outlives the bindings) to the App.
std::unique_ptr<ServiceBindings> MakeServiceBindings(app::Service& service);
#endif

}  // namespace quorel::desktop
