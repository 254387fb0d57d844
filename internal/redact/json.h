#pragma once
// Masking of secrets inside decoded JSON values: every string is searched for secrets,
// and values under sensitive keys ("password", "api_key", ...) are masked whole.
// Pure functions; safe from any thread.

#include <string_view>

#include <nlohmann/json.hpp>

namespace quorel::redact {

// Whether the whole key, ignoring case, names a credential: api key, access token,
// refresh token, auth token, client secret (each also with "-" or "_" between the
// words), apikey, auth, authorization, x-api-key, secret, password, passwd, token,
// key, bearer, credential, credentials.
bool IsSensitiveKey(std::string_view key);

// A deep copy of `v` with every string masked and cut to `max_string` bytes (Text).
// Under a sensitive key a string is masked whole and so is every element of an array
// of strings (an empty element becomes "***", an empty string stays empty); an array
// holding anything but strings, a number, a nested object and the like are searched
// as anywhere else. Null, numbers and booleans come back as they are.
nlohmann::json Any(const nlohmann::json& v, int max_string);

// Any applied to an object, returned as an object.
nlohmann::json::object_t Map(const nlohmann::json::object_t& m, int max_string);

}  // namespace quorel::redact
