#pragma once
// Cryptographically strong random values (OpenSSL's generator) for ids,
// tokens and temporary names. Thread-safe. Running out of entropy is fatal.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quorel::base {

// Fills `out` with random bytes; aborts the process with a message when the
// generator fails.
void RandomBytes(std::span<uint8_t> out);

// `bytes` random bytes as lowercase hex (twice as many characters).
std::string RandomHex(size_t bytes);

// A random (version 4) UUID: lowercase, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string NewUuid();

uint64_t RandomUint64();

}  // namespace quorel::base
