#pragma once
// A KeyStore with keys chosen by the test, freshly drawn by default.

#include <utility>

#include "internal/teamchat/crypto.h"

namespace quorel::teamchat::testing {

class FixedKeys final : public KeyStore {
 public:
  FixedKeys() : keys_{NewEd25519Key().value(), NewX25519Key().value()} {}
  explicit FixedKeys(PrivateKeys keys) : keys_(std::move(keys)) {}
  base::Result<PrivateKeys> GetOrCreateKeys() override { return keys_; }
  PrivateKeys keys_;
};

}  // namespace quorel::teamchat::testing
