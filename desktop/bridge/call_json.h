#pragma once
// Reads the JSON body of a page call into the arguments the operations take.
// A large body is parsed where it lies, without a copy of its text, and each
// string is copied once into its value; a small one goes through nlohmann.
// Both give the same value, down to the kind of each number, or both refuse,
// for every body: a byte-order mark at the start is stepped over, and
// nesting past 1024 levels is refused.

#include <cstddef>

#include <nlohmann/json.hpp>

#include "desktop/bridge/call_body.h"

namespace quorel::desktop {

// Bodies from this size on are parsed in place.
inline constexpr size_t kInPlaceJsonFrom = size_t{64} << 10;

// The value of `body`; a discarded value when it is not valid JSON.
nlohmann::json ParseCallJson(const CallBody& body);

}  // namespace quorel::desktop
