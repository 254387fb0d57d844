#pragma once
// ScopedEnvVar: sets (or, with nullopt, removes) one environment variable of
// the test process and puts back what was there when the scope ends. Not
// thread-safe: the environment is process-wide.

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace quorel::base::testing {

class ScopedEnvVar {
 public:
  ScopedEnvVar(std::string name, std::optional<std::string_view> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), std::string(*value).c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnvVar() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace quorel::base::testing
