#pragma once
// The operations the page calls by name: each takes the positional JSON
// arguments of its signature and returns a JSON value or an error whose text
// reaches the page. Registration happens before the bridge starts; Call is
// thread-safe after that.

#include <functional>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quorel::desktop {

// The positional arguments of one call, with readers that say which argument
// was wrong. A missing argument or a null reads as the type's zero value.
class CallArgs {
 public:
  // Bytes an operation takes: the body of a call that sent bytes, or a
  // binary JSON value.
  using ByteView = std::span<const std::uint8_t>;

  // `bytes`, when given, is the last argument, after those of `args`; it is
  // borrowed for the call.
  CallArgs(std::string_view op, const nlohmann::json& args,
           std::optional<ByteView> bytes = std::nullopt)
      : op_(op), args_(args), bytes_(bytes) {}

  const nlohmann::json& At(size_t i) const;
  base::Result<std::string> String(size_t i) const;
  base::Result<bool> Bool(size_t i) const;
  base::Result<int64_t> Int(size_t i) const;
  // An object (empty when missing or null); any other value is an error.
  base::Result<nlohmann::json> Object(size_t i) const;
  // The same without a copy (for an argument that may hold a whole file);
  // valid while the call runs.
  base::Result<const nlohmann::json*> ObjectRef(size_t i) const;
  // The bytes of a call whose body is binary (its last argument), or none
  // when argument `i` is anything else.
  std::optional<ByteView> Bytes(size_t i) const;
  size_t size() const { return (args_.is_array() ? args_.size() : 0) + (bytes_ ? 1 : 0); }

 private:
  base::Error Wrong(size_t i, std::string_view want) const;
  std::string op_;
  const nlohmann::json& args_;
  std::optional<ByteView> bytes_;
};

using Operation =
    std::function<base::Result<nlohmann::json>(const base::Context&, const CallArgs&)>;

class Bindings {
 public:
  // Adds (or replaces) an operation.
  void Add(std::string name, Operation op);
  bool Has(std::string_view name) const;
  // Runs the operation; "unknown operation <name>" when there is none, and an
  // error when `args` is not an array. Exceptions thrown by an operation become errors.
  // `bytes` is the body of a call that sent bytes (see CallArgs).
  base::Result<nlohmann::json> Call(const base::Context& ctx, std::string_view name,
                                    const nlohmann::json& args,
                                    std::optional<CallArgs::ByteView> bytes = std::nullopt) const;

 private:
  std::map<std::string, Operation, std::less<>> ops_;
};

}  // namespace quorel::desktop
