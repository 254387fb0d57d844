#include "internal/teamsync/relay_failure.h"

#include <fmt/format.h>

#include "internal/relay/relay_error.h"

namespace quorel::teamsync {
namespace {

// The client's own states carry the relay's error identity too; they are no
// word of the relay's.
constexpr std::string_view kNotConnected = "relay: not connected";
constexpr std::string_view kUnexpected = "relay: unexpected response";
// The relay's answer to a member it removed from the room.
constexpr std::string_view kRemoved = "removed";
// The relay's answers to a room or a member it does not know.
constexpr std::string_view kUnknownRoom = "unknown room";
constexpr std::string_view kNotAMember = "not a member";

}  // namespace

std::optional<std::string> RelayRefusal(const base::Error& err) {
  if (!err.Is(relay::kRelayError)) return std::nullopt;
  const std::string text = err.What();
  constexpr std::string_view kPrefix = "relay: ";
  if (text == kNotConnected || text.starts_with(kUnexpected) || !text.starts_with(kPrefix)) {
    return std::nullopt;
  }
  return text.substr(kPrefix.size());
}

bool RemovedByRelay(const base::Error& err) {
  auto refusal = RelayRefusal(err);
  return refusal && *refusal == kRemoved;
}

bool RelayForgotMember(const base::Error& err) {
  auto refusal = RelayRefusal(err);
  return refusal && (*refusal == kUnknownRoom || *refusal == kNotAMember);
}

std::string ConnectFailure(const base::Error& err, bool shut_out) {
  if (err.Is(base::kDeadlineExceeded)) return std::string(kReasonTimeout);
  if (RemovedByRelay(err)) return std::string(kReasonRemoved);
  if (auto refusal = RelayRefusal(err)) {
    // A relay that lost the room, or speaks otherwise, is no removal: the
    // invitation brings the member back in.
    if (shut_out) {
      return fmt::format(
          "сервер обмена не пускает в комнату: «{}» — войдите в комнату снова по приглашению",
          *refusal);
    }
    return fmt::format("сервер обмена не пускает в комнату: «{}»", *refusal);
  }
  return std::string(kReasonUnreachable);
}

std::string RequestFailure(const base::Error& err) {
  if (err.Is(base::kDeadlineExceeded)) return std::string(kReasonTimeout);
  if (RemovedByRelay(err)) return std::string(kReasonRemoved);
  if (auto refusal = RelayRefusal(err)) return fmt::format("сервер обмена отказал: «{}»", *refusal);
  return std::string(kReasonCut);
}

std::string PostFailure(const base::Error& err) {
  if (err.Is(base::kDeadlineExceeded)) return std::string(kReasonTimeout);
  if (RemovedByRelay(err)) return std::string(kReasonRemoved);
  if (auto refusal = RelayRefusal(err)) {
    return fmt::format("сервер обмена отклонил сообщение: «{}»", *refusal);
  }
  return std::string(kReasonCut);
}

}  // namespace quorel::teamsync
