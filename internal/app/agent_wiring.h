#pragma once
// The composition root's steps around the agent: building it from the settled
// start-up (steps 19 to 22) and connecting it to the service once that exists
// (its steering and skip sources, its anomaly sink).

#include <memory>

#include "internal/app/build_config.h"
#include "internal/base/context.h"

namespace quorel::provider {
class Provider;
}  // namespace quorel::provider

namespace quorel::app {

class Built;
struct Startup;

// Fills the agent, its port, the holder the scheduled prompts reach it by,
// and the step that closes it.
void BuildAgent(const base::Context& ctx, const BuildConfig& cfg, const Startup& start,
                Built& built, std::shared_ptr<provider::Provider> aux);
void ConnectAgent(Built& built);

}  // namespace quorel::app
