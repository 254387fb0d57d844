#pragma once
// Reading the fields of our records from parsed JSON (nlohmann::json or
// ordered_json): a missing key or null leaves the field as it is, a value of
// another type is an error naming the record and the field.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/text.h"

namespace quorel::provider::json_fields {

template <class J>
std::string_view KindOf(const J& v) {
  switch (v.type()) {
    case J::value_t::null:
      return "null";
    case J::value_t::boolean:
      return "a bool";
    case J::value_t::string:
      return "a string";
    case J::value_t::array:
      return "an array";
    case J::value_t::object:
      return "an object";
    case J::value_t::number_float:
      return "a fraction";
    default:
      return "a number";
  }
}

inline base::Error Mismatch(std::string_view record, std::string_view key, std::string_view got,
                            std::string_view want) {
  return base::MakeError(base::kInvalidArgument, "{}: field {}: cannot use {} as {}", record,
                         base::Quote(key), got, want);
}

// The record itself must be an object (null counts as an empty one).
template <class J>
base::Result<> ExpectObject(const J& v, std::string_view record) {
  if (v.is_object() || v.is_null()) return base::Ok();
  return base::Fail(base::kInvalidArgument, "{}: cannot use {} as an object", record, KindOf(v));
}

// The value under `key`, or nullptr when it is missing or null.
template <class J>
const J* Find(const J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

template <class J>
base::Result<> ReadString(const J& obj, std::string_view record, std::string_view key,
                          std::string& out) {
  const J* v = Find(obj, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_string()) return Mismatch(record, key, KindOf(*v), "a string");
  out = v->template get<std::string>();
  return base::Ok();
}

template <class J>
base::Result<> ReadBool(const J& obj, std::string_view record, std::string_view key, bool& out) {
  const J* v = Find(obj, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_boolean()) return Mismatch(record, key, KindOf(*v), "a bool");
  out = v->template get<bool>();
  return base::Ok();
}

// Whole numbers only (no fractions), within the range of int64_t.
template <class J>
base::Result<> ReadInt(const J& obj, std::string_view record, std::string_view key, int64_t& out) {
  const J* v = Find(obj, key);
  if (v == nullptr) return base::Ok();
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->template get<int64_t>();
    return base::Ok();
  }
  if (v->is_number_unsigned()) {
    const auto u = v->template get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(u);
      return base::Ok();
    }
    return Mismatch(record, key, "a number out of range", "a 64-bit integer");
  }
  return Mismatch(record, key, KindOf(*v), "an integer");
}

template <class J>
base::Result<> ReadDouble(const J& obj, std::string_view record, std::string_view key,
                          double& out) {
  const J* v = Find(obj, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_number()) return Mismatch(record, key, KindOf(*v), "a number");
  out = v->template get<double>();
  return base::Ok();
}

// Any JSON value kept as compact JSON text (null and missing give "").
// Ordered values keep their key order; others come out with sorted keys.
template <class J>
void ReadRaw(const J& obj, std::string_view key, std::string& out) {
  const J* v = Find(obj, key);
  if (v == nullptr) return;
  if constexpr (std::is_same_v<J, nlohmann::json>) {
    out = base::ToJson(*v);
  } else {
    out = v->dump(-1, ' ', false, J::error_handler_t::replace);
  }
}

}  // namespace quorel::provider::json_fields
