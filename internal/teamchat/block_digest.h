#pragma once
// SHA-256 of a file's blocks on a thread of its own, a few blocks behind the
// caller, so that hashing overlaps the caller's sealing or opening of the
// next blocks. Used by one caller thread at a time.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace quorel::teamchat {

class BlockDigest {
 public:
  // Up to `behind` blocks handed over may wait to be hashed (at least 1).
  explicit BlockDigest(size_t behind = 1);
  // Waits for the blocks in hand, then stops the thread.
  ~BlockDigest();
  BlockDigest(const BlockDigest&) = delete;
  BlockDigest& operator=(const BlockDigest&) = delete;

  // How many blocks handed over may wait to be hashed.
  size_t behind() const;

  // Hands a block over and returns once at most `behind` blocks, this one
  // included, are still to be hashed: the buffer of the block handed over
  // `behind` calls earlier may then be refilled. A buffer handed over stays
  // untouched until then, or until Drain or Finish.
  void Feed(std::string_view block);
  // Waits until every block handed over is hashed.
  void Drain();
  // Waits for the last block: the digest of everything fed, as 64 lower-case
  // hexadecimal characters.
  base::Result<std::string> Finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace quorel::teamchat
