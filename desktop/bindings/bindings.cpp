/*
 * Looks up an operation by name and runs it with a typed view over its JSON arguments. The readers
 * share one path: fetch the value, turn a missing one or a null into the type's zero value, and
 * report any other mismatch with the operation's name and the argument's position. Nothing is
 * converted between types, so the text "3" is not a number.
 */
#include "desktop/bindings/bindings.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>

namespace quorel::desktop {
namespace {
// Has static storage because At returns a reference, which must outlive the call.
const nlohmann::json kNull;
}  // namespace

const nlohmann::json& CallArgs::At(size_t i) const {
  if (!args_.is_array() || i >= args_.size()) return kNull;
  return args_[i];
}

// Positions in the message count from 1, so index 0 reads as "argument 1".
base::Error CallArgs::Wrong(size_t i, std::string_view want) const {
  return base::MakeError(base::kInvalidArgument, "{}: argument {} must be {}", op_, i + 1, want);
}

base::Result<std::string> CallArgs::String(size_t i) const {
  const nlohmann::json& v = At(i);
  if (v.is_null()) return std::string();
  if (!v.is_string()) return Wrong(i, "text");
  return v.get<std::string>();
}

base::Result<bool> CallArgs::Bool(size_t i) const {
  const nlohmann::json& v = At(i);
  if (v.is_null()) return false;
  if (!v.is_boolean()) return Wrong(i, "true or false");
  return v.get<bool>();
}

base::Result<int64_t> CallArgs::Int(size_t i) const {
  const nlohmann::json& v = At(i);
  if (v.is_null()) return int64_t{0};
  // Must come before the signed test: is_number_integer is also true for unsigned values, and
  // reading 2^63 as int64_t would wrap to a negative number.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(u);
    }
    return Wrong(i, "a whole number within the 64-bit range");
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  // A float passes only when it is whole: 2.0 gives 2, while 1.5 differs from its truncation 1 and
  // falls through to the last error. NaN fails the range test, which is why that test is written
  // as a negation.
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Only a value inside [-2^63, 2^63) converts; anything else (1e300) would
    // be undefined behaviour.
    if (!(d >= -0x1p63 && d < 0x1p63)) return Wrong(i, "a whole number within the 64-bit range");
    if (d == std::trunc(d)) return static_cast<int64_t>(d);
  }
  return Wrong(i, "a whole number");
}

base::Result<nlohmann::json> CallArgs::Object(size_t i) const {
  const nlohmann::json& v = At(i);
  if (v.is_null()) return nlohmann::json::object();
  if (!v.is_object()) return Wrong(i, "an object");
  return v;
}

base::Result<const nlohmann::json*> CallArgs::ObjectRef(size_t i) const {
  // Static, so the pointer handed out for a missing argument stays valid.
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const nlohmann::json& v = At(i);
  if (v.is_null()) return &kEmpty;
  if (!v.is_object()) return Wrong(i, "an object");
  return &v;
}

std::optional<CallArgs::ByteView> CallArgs::Bytes(size_t i) const {
  // The body sits just after the JSON arguments: with two of them size() is 3, and only index 2
  // gives the body.
  if (bytes_ && i + 1 == size()) return bytes_;
  const nlohmann::json& v = At(i);
  if (!v.is_binary()) return std::nullopt;
  return ByteView(v.get_binary().data(), v.get_binary().size());
}

void Bindings::Add(std::string name, Operation op) { ops_[std::move(name)] = std::move(op); }

bool Bindings::Has(std::string_view name) const { return ops_.find(name) != ops_.end(); }

base::Result<nlohmann::json> Bindings::Call(const base::Context& ctx, std::string_view name,
                                            const nlohmann::json& args,
                                            std::optional<CallArgs::ByteView> bytes) const {
  auto it = ops_.find(name);
  if (it == ops_.end()) return base::MakeError(base::kNotFound, "unknown operation {}", name);
  if (!args.is_array()) {
    return base::MakeError(base::kInvalidArgument, "{}: the arguments must be a JSON array", name);
  }
  try {
    return it->second(ctx, CallArgs(name, args, bytes));
  } catch (const std::exception& e) {
    return base::MakeError(base::kInternal, "{}: {}", name, e.what());
  }
}

}  // namespace quorel::desktop
