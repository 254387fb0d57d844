/*
 * Hands out a fixed byte string and then acts out the scripted ending. Read, Close and consumed
 * share mu_, and a hanging Read sleeps on cv_ until Close or the context wakes it. SharedBody
 * wraps a body so that the code under test can own and drop a handle while the test keeps the
 * original.
 */
#include "internal/provider/testing/scripted_body.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quorel::provider::testing {

ScriptedBody::ScriptedBody(std::string data, End end, std::string error, size_t max_read)
    : data_(std::move(data)), end_(end), error_(std::move(error)), max_read_(max_read) {}

base::Result<size_t> ScriptedBody::Read(const base::Context& ctx, char* buf, size_t max) {
  std::unique_lock lock(mu_);
  if (closed_) return base::Fail("read on closed body");
  QUOREL_RETURN_IF_ERROR(ctx.Err());
  if (pos_ < data_.size()) {
    size_t n = std::min(max, data_.size() - pos_);
    // With 10 bytes, max_read 3 and a large buffer, reads return 3, 3, 3 and 1; a max_read of 0
    // sets no limit.
    if (max_read_ > 0) n = std::min(n, max_read_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  switch (end_) {
    case End::kClean:
      return size_t{0};
    case End::kError:
      return base::Fail("{}", error_);
    case End::kHang:
      ctx.Wait(cv_, lock, [&] { return closed_.load(); });
      // Tested before the context, so Close decides the error when both have happened.
      if (closed_) return base::Fail("read on closed body");
      QUOREL_RETURN_IF_ERROR(ctx.Err());
      return base::Fail("hang ended without reason");
  }
  return size_t{0};
}

void ScriptedBody::Close() {
  std::lock_guard lock(mu_);
  // Set under mu_, so the change cannot slip in between a hanging Read's check and its sleep,
  // which would lose the wakeup.
  closed_ = true;
  cv_.notify_all();
}

size_t ScriptedBody::consumed() const {
  std::lock_guard lock(mu_);
  return pos_;
}

namespace {

class Forwarding : public ResponseBody {
 public:
  explicit Forwarding(std::shared_ptr<ResponseBody> body) : body_(std::move(body)) {}
  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t max) override {
    return body_->Read(ctx, buf, max);
  }
  void Close() override { body_->Close(); }

 private:
  std::shared_ptr<ResponseBody> body_;
};

}  // namespace

std::unique_ptr<ResponseBody> SharedBody(std::shared_ptr<ResponseBody> body) {
  return std::make_unique<Forwarding>(std::move(body));
}

}  // namespace quorel::provider::testing
