#pragma once
// What the service tests share: a model's plain answer, and the check of an
// error that reaches the page with an HTTP code and a text.

#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "internal/app/http_error.h"
#include "internal/base/result.h"
#include "internal/provider/chat_request.h"

namespace quorel::app::testing {

inline provider::ChatResponse Reply(std::string text) {
  provider::ChatResponse r;
  r.message.role = "assistant";
  r.message.content = std::move(text);
  return r;
}

template <class T>
void ExpectHttp(const base::Result<T>& r, int code, std::string_view text) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(HttpCode(r.error()), code) << r.error().What();
  EXPECT_EQ(r.error().What(), text);
}

}  // namespace quorel::app::testing
