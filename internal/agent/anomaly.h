#pragma once
// AnomalyEvent: something the agent reports to the one sink the application
// service installs (a guard stopped a turn, a model call failed...).

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorel::agent {

inline constexpr std::string_view kAnomalyTurnAborted = "agent_turn_aborted_by_guard";
inline constexpr std::string_view kAnomalyProviderError = "provider_error";
inline constexpr std::string_view kAnomalyProviderChainFailed = "provider_chain_failed";
inline constexpr std::string_view kAnomalyUnbackedClaim = "deliverable_unbacked_claim";

struct AnomalyEvent {
  std::string code{};
  std::string type{};  // always equal to code
  std::string message{};
  nlohmann::json meta = nlohmann::json::object();
};

// Called on the thread that met the anomaly; must not block for long.
using AnomalySink = std::function<void(const AnomalyEvent&)>;

}  // namespace quorel::agent
