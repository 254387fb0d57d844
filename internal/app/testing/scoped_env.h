/*
 * Changes environment variables for the life of an object and puts the earlier values back in its
 * destructor. Set, Unset and Clean go through Save, which records a variable's state before its
 * first change; the destructor replays that record. When two of these objects overlap, the later
 * one must be destroyed first, since it saved the values the earlier one had set.
 */
#pragma once
// ScopedEnv: sets and unsets environment variables for one test and restores
// them afterwards. Not thread-safe (the environment is process-wide).

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorel::app::testing {

// Every variable the start-up reads; cleared by ScopedEnv::Clean().
inline constexpr std::string_view kStartupVars[] = {"QUOREL_PROVIDER",
                                                    "DEEPSEEK_API_KEY",
                                                    "DEEPSEEK_BASE_URL",
                                                    "DEEPSEEK_OPENAI_URL",
                                                    "OPENAI_API_KEY",
                                                    "OPENAI_BASE_URL",
                                                    "OPENAI_MODEL",
                                                    "OPENAI_OMIT_TEMPERATURE",
                                                    "QWEN_API_KEY",
                                                    "QWEN_BASE_URL",
                                                    "QWEN_MODEL",
                                                    "QUOREL_MODEL",
                                                    "QUOREL_THINKING",
                                                    "QUOREL_THINKING_BUDGET",
                                                    "QUOREL_LOCAL_MODEL",
                                                    "QUOREL_MAX_TOKENS",
                                                    "QUOREL_TURN_TIMEOUT",
                                                    "QUOREL_REQUEST_TIMEOUT",
                                                    "QUOREL_DAILY_BUDGET",
                                                    "QUOREL_SPEND_LIMIT",
                                                    "QUOREL_SESSION_TOKEN_LIMIT",
                                                    "QUOREL_SESSION_COST_LIMIT",
                                                    "QUOREL_TRUST_WORKSPACE_CONFIG",
                                                    "QUOREL_AUX_PROVIDER",
                                                    "QUOREL_TOOL_OUTPUT_LEN",
                                                    "QUOREL_FOLD_BUDGET",
                                                    "QUOREL_HARD_CONTEXT_CAP",
                                                    "QUOREL_CONTEXT_WINDOW",
                                                    "QUOREL_LOCAL_LANE_MODEL",
                                                    "QUOREL_OPENCODE_MODELS_URL",
                                                    "QUOREL_MODULES_DIR",
                                                    "DBUS_SESSION_BUS_ADDRESS"};

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Restores the state from before the first change, however many followed: a variable that held
  // "a" and was set to "b" and then "c" returns to "a".
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      // An empty optional means the variable did not exist, so it is removed; one that existed
      // with an empty value is set to that again.
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  // A copy would carry the same record and restore it a second time at its own end, undoing
  // changes made in between.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& Set(std::string_view name, std::string_view value) {
    // Must come before setenv, or the record would hold the new value.
    Save(name);
    // The std::string copies supply the terminating null that a string_view need not have. The
    // final 1 makes setenv overwrite an existing value.
    setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
    return *this;
  }
  ScopedEnv& Unset(std::string_view name) {
    Save(name);
    unsetenv(std::string(name).c_str());
    return *this;
  }
  // Unsets every start-up variable.
  ScopedEnv& Clean() {
    // Goes through Unset, so the cleared variables are restored too. Call it before Set:
    // afterwards it would remove a start-up variable the test has just given a value.
    for (std::string_view v : kStartupVars) Unset(v);
    return *this;
  }

 private:
  void Save(std::string_view name) {
    const std::string key(name);
    // The first record wins. Saving again on a later change would replace the original with a
    // value the test itself had set.
    if (saved_.contains(key)) return;
    const char* v = std::getenv(key.c_str());
    // The value is copied at once, because the pointer from getenv may stop being valid when the
    // environment is changed next.
    saved_[key] = v != nullptr ? std::optional<std::string>(v) : std::nullopt;
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace quorel::app::testing
