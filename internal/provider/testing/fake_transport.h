#pragma once
// FakeTransport: an HttpTransport that replays scripted outcomes (responses with
// in-memory bodies, or transport errors) in order and records what it was sent.
// Thread-safe.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/provider/http_transport.h"

namespace quorel::provider::testing {

// How a scripted body was used by the code under test.
struct FakeBodyUse {
  size_t bytes_read = 0;
  bool reached_end = false;
  bool closed = false;
};

class FakeTransport final : public HttpTransport {
 public:
  // `clock`, when given, stamps each request with its Steady() time.
  explicit FakeTransport(base::Clock* clock = nullptr) : clock_(clock) {}

  // The next call answers with this status, headers and body.
  void AddResponse(int status, std::string body = "", Headers headers = {});
  // The next call fails with `error`.
  void AddError(base::Error error);

  // The next scripted outcome; kUnavailable "no scripted reply" when none is
  // left. A context that has ended gives its error without using an outcome.
  base::Result<HttpResponse> Send(const base::Context& ctx, const HttpRequest& request) override;

  std::vector<HttpRequest> Requests() const;
  std::vector<base::SteadyTime> SendTimes() const;
  size_t Calls() const;
  // The use of the body of response number `index` (counting responses only).
  FakeBodyUse BodyUse(size_t index) const;

 private:
  struct Outcome;
  struct BodyState;
  class Body;

  base::Clock* clock_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Outcome>> script_;
  size_t next_ = 0;
  std::vector<HttpRequest> requests_;
  std::vector<base::SteadyTime> times_;
  std::vector<std::shared_ptr<BodyState>> bodies_;
};

}  // namespace quorel::provider::testing
