#pragma once
// Reading start-up settings from the environment: a variable counts only when
// it parses (an integer as a whole decimal number, a real as a number).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorel::app {

// The variable's value; "" when unset.
std::string Getenv(std::string_view name);
std::optional<int64_t> EnvAtoi(std::string_view name);
std::optional<double> EnvParseFloat(std::string_view name);

}  // namespace quorel::app
