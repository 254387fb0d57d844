#include "internal/app/agent_wiring.h"

#include "internal/app/build.h"
#include "internal/app/startup.h"
#include "internal/base/log.h"

namespace quorel::app {

void BuildAgent(const base::Context&, const BuildConfig&, const Startup&, Built&,
                std::shared_ptr<provider::Provider>) {
  base::Log("app", "agent not built: this build carries no agent yet");
}

void ConnectAgent(Built&) {}

}  // namespace quorel::app
