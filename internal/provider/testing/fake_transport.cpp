/*
 * Replays scripted HTTP outcomes and keeps track of how each response body was used. Send records
 * the request, takes the next outcome and, for a response, creates a Body whose BodyState is also
 * kept in bodies_. Reads and closes by the code under test update that shared state, which BodyUse
 * later reports. The transport's mutex covers the script and the records, and each body has its
 * own.
 */
#include "internal/provider/testing/fake_transport.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace quorel::provider::testing {

// When `error` is set, Send fails with it and the other fields go unused.
struct FakeTransport::Outcome {
  std::optional<base::Error> error;
  int status = 0;
  Headers headers;
  std::string body;
};

// Shared by the transport (to report) and the body (which may outlive it).
struct FakeTransport::BodyState {
  std::mutex mu;
  FakeBodyUse use;
};

class FakeTransport::Body final : public ResponseBody {
 public:
  Body(std::string data, std::shared_ptr<BodyState> state)
      : data_(std::move(data)), state_(std::move(state)) {}

  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t max) override {
    std::lock_guard lock(state_->mu);
    // Checked before the context, so a closed body reports kClosed even when the context has ended
    // as well.
    if (state_->use.closed) return base::Error(base::kClosed, "response body closed");
    QUOREL_RETURN_IF_ERROR(ctx.Err());
    // bytes_read never passes the data size, so the subtraction cannot wrap. With 10 bytes and
    // `max` 4, reads give 4, 4, 2 and then 0.
    size_t n = std::min(max, data_.size() - state_->use.bytes_read);
    std::memcpy(buf, data_.data() + state_->use.bytes_read, n);
    state_->use.bytes_read += n;
    // A read with `max` 0 also yields 0 bytes but says nothing about the end, so it does not
    // count.
    if (n == 0 && max > 0) state_->use.reached_end = true;
    return n;
  }

  void Close() override {
    std::lock_guard lock(state_->mu);
    state_->use.closed = true;
  }

 private:
  const std::string data_;
  std::shared_ptr<BodyState> state_;
};

void FakeTransport::AddResponse(int status, std::string body, Headers headers) {
  auto outcome = std::make_shared<Outcome>();
  outcome->status = status;
  outcome->headers = std::move(headers);
  outcome->body = std::move(body);
  std::lock_guard lock(mu_);
  script_.push_back(std::move(outcome));
}

void FakeTransport::AddError(base::Error error) {
  auto outcome = std::make_shared<Outcome>();
  outcome->error = std::move(error);
  std::lock_guard lock(mu_);
  script_.push_back(std::move(outcome));
}

base::Result<HttpResponse> FakeTransport::Send(const base::Context& ctx,
                                               const HttpRequest& request) {
  QUOREL_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(mu_);
  requests_.push_back(request);
  // Without a clock a default time is still pushed, which keeps times_ and requests_ aligned by
  // index.
  times_.push_back(clock_ != nullptr ? clock_->Steady() : base::SteadyTime{});
  if (next_ >= script_.size()) return base::Fail(base::kUnavailable, "no scripted reply");
  std::shared_ptr<Outcome> outcome = script_[next_++];
  // Errors leave before bodies_ grows: after one error and one response, that response has body
  // index 0.
  if (outcome->error) return std::unexpected(*outcome->error);
  auto state = std::make_shared<BodyState>();
  bodies_.push_back(state);
  HttpResponse response;
  response.status = outcome->status;
  response.headers = outcome->headers;
  response.body = std::make_unique<Body>(outcome->body, std::move(state));
  return response;
}

std::vector<HttpRequest> FakeTransport::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<base::SteadyTime> FakeTransport::SendTimes() const {
  std::lock_guard lock(mu_);
  return times_;
}

size_t FakeTransport::Calls() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

FakeBodyUse FakeTransport::BodyUse(size_t index) const {
  std::shared_ptr<BodyState> state;
  {
    std::lock_guard lock(mu_);
    if (index >= bodies_.size()) return {};
    state = bodies_[index];
  }
  // Taken only after mu_ was released, so the two locks are not held together here.
  std::lock_guard lock(state->mu);
  return state->use;
}

}  // namespace quorel::provider::testing
