#pragma once
// The certificate of this installation on the local network: a self-signed
// X.509 certificate for a new ECDSA P-256 key, made once per workspace.

#include <chrono>
#include <string>

#include "internal/base/result.h"

namespace quorel::teamchat {

struct LANCertificate {
  std::string cert_pem;  // one "CERTIFICATE" block
  std::string key_pem;   // one "PRIVATE KEY" block (PKCS #8)
};

// Common name "quorel-lan", a random serial below 2^128, valid from 24 hours
// before `now` to 1825 days after it, key usage digital signature and
// certificate signing, server and client authentication, CA. Any library
// failure is returned.
base::Result<LANCertificate> NewLANCertificate(std::chrono::system_clock::time_point now);

}  // namespace quorel::teamchat
