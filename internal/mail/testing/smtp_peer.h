#pragma once
// SmtpPeer: a real SMTP server for tests (testing/smtp_server.py on Debian's
// python3-aiosmtpd) listening on 127.0.0.1, with a test certificate for the
// names "mail.test" and "localhost" and the address 127.0.0.1. What it saw
// (logins, refused recipients, letters parsed by Python's email package) is
// read back as JSON events.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/process.h"
#include "internal/base/testing/temp_dir.h"

namespace quorel::mail::testing {

enum class PeerMode { kTls, kStartTls, kPlain, kNoAuth, kSilent };

struct PeerOptions {
  PeerMode mode = PeerMode::kStartTls;
  std::string user = "sender@mail.test";
  std::string password = "s3cret pass";
  std::vector<std::string> reject{};  // recipients answered with 550
};

class SmtpPeer {
 public:
  // Starts the server; fails the calling test (ADD_FAILURE) when it cannot.
  explicit SmtpPeer(PeerOptions options = {});
  ~SmtpPeer();
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  int port() const { return port_; }
  // The CA certificate the test certificate is signed with.
  std::filesystem::path ca_file() const;
  // "mail.test:<port>:127.0.0.1", for libcurl's resolve list.
  std::string resolve_entry() const;
  // Every event so far, in order.
  std::vector<nlohmann::json> Events() const;
  // The events of one kind ("auth", "mail", "rcpt-refused").
  std::vector<nlohmann::json> Events(std::string_view kind) const;

 private:
  base::testing::TempDir dir_;
  std::unique_ptr<base::ChildProcess> child_;
  int port_ = 0;
};

// Base64 decoding of the events' byte fields.
std::string FromBase64(std::string_view text);

}  // namespace quorel::mail::testing
