/*
 * Gathers the body of an error reply in bounded steps and turns error bytes or parsed JSON into
 * masked text. ReadErrBody returns the bytes unmasked; masking happens in ErrBodyText, which both
 * ServiceErrorMessage overloads reach through one shared template.
 */
#include "internal/provider/error_body.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/redact/redact.h"

namespace quorel::provider {

std::string ReadErrBody(const base::Context& ctx, ResponseBody& body) {
  constexpr size_t kWant = kErrBodyEmergencyLimit + 1;
  constexpr size_t kStep = 64 * 1024;
  std::string out;
  while (out.size() < kWant) {
    size_t before = out.size();
    // With full reads this makes 128 steps of 64 KiB and a last one of a single byte, 8388609 in
    // all. That extra byte tells a body over the limit from one of exactly the limit.
    size_t step = std::min(kStep, kWant - before);
    out.resize(before + step);
    base::Result<size_t> n = body.Read(ctx, out.data() + before, step);
    // Drops the unread part of the step, which would otherwise stay in the text as zero bytes; a
    // failed read adds nothing.
    out.resize(before + (n ? *n : 0));
    if (!n || *n == 0) break;
  }
  if (out.size() > kErrBodyEmergencyLimit) {
    out.resize(kErrBodyEmergencyLimit);
    out += fmt::format("\n[...тело ответа обрезано: превышен аварийный предел {} байт]",
                       kErrBodyEmergencyLimit);
  }
  return out;
}

std::string ErrBodyText(std::string_view bytes) { return redact::Redact(bytes); }

namespace {

template <class J>
std::optional<std::string> ErrorMessageOf(const J& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find("error");
  if (it == reply.end() || it->is_null()) return std::nullopt;
  const J& error = *it;
  if (error.is_string()) return ErrBodyText(error.template get<std::string>());
  if (error.is_object()) {
    auto message = error.find("message");
    // An empty or non-string message falls through to the dump, so {"error":{"message":""}} yields
    // {"message":""}.
    if (message != error.end() && message->is_string() && !message->empty()) {
      return ErrBodyText(message->template get<std::string>());
    }
  }
  return ErrBodyText(error.dump());
}

}  // namespace

std::optional<std::string> ServiceErrorMessage(const nlohmann::json& reply) {
  return ErrorMessageOf(reply);
}

std::optional<std::string> ServiceErrorMessage(const nlohmann::ordered_json& reply) {
  return ErrorMessageOf(reply);
}

}  // namespace quorel::provider
