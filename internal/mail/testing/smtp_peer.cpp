/*
 * Runs the Python SMTP server as a child process and turns its event file into JSON for the tests.
 * The constructor obtains the shared certificates, starts the child and waits for it to report its
 * port, so a peer that started can be connected to at once. After that the server appends events
 * to a file in the peer's own directory, and Events reads that file afresh at each call. Setup
 * problems are recorded as test failures and leave the port at 0.
 */
#include "internal/mail/testing/smtp_peer.h"

#include <mutex>

#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/base/file.h"

namespace quorel::mail::testing {
namespace {

namespace fs = std::filesystem;

// One CA and one server certificate for the whole test process.
const fs::path& CertDir() {
  // Held by a pointer that is not deleted, so the returned path stays valid until the process
  // ends, even during static destruction.
  static base::testing::TempDir* dir = new base::testing::TempDir();
  static std::once_flag once;
  // Concurrent callers wait here until the files exist. A failed script still counts as the one
  // call and is not run again.
  std::call_once(once, [] {
    const std::string d = dir->path().string();
    const std::string script =
        "set -e; cd '" + d +
        "'; openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Quorel Test CA' "
        "-keyout ca.key -out ca.pem -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null; "
        "openssl req -newkey rsa:2048 -nodes -subj '/CN=mail.test' -keyout server.key "
        "-out server.csr 2>/dev/null; "
        "printf 'subjectAltName=DNS:mail.test,DNS:localhost,IP:127.0.0.1\\n' > ext.cnf; "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile ext.cnf -out server.pem 2>/dev/null";
    base::ProcessOptions p;
    p.argv = {"/bin/sh", "-c", script};
    auto r = base::RunProcess(base::Context::Background(), p);
    if (!r || r->exit_code != 0) {
      ADD_FAILURE() << "cannot make the test certificate: "
                    << (r ? r->err : r.error().What());
    }
  });
  return dir->path();
}

const char* ModeName(PeerMode m) {
  switch (m) {
    case PeerMode::kTls: return "tls";
    case PeerMode::kStartTls: return "starttls";
    case PeerMode::kPlain: return "plain";
    case PeerMode::kNoAuth: return "noauth";
    case PeerMode::kSilent: return "silent";
  }
  // Reached only by a value outside the enumerators. Without a `default` the compiler can warn
  // when a new mode is not handled.
  return "";
}

}  // namespace

SmtpPeer::SmtpPeer(PeerOptions options) {
  const fs::path certs = CertDir();
  std::string reject;
  for (const std::string& r : options.reject) reject += (reject.empty() ? "" : ",") + r;
  base::ProcessOptions p;
  p.argv = {"/usr/bin/python3",
            std::string(QUOREL_MAIL_TESTING_DIR) + "/smtp_server.py",
            "--mode", ModeName(options.mode),
            "--cert", (certs / "server.pem").string(),
            "--key", (certs / "server.key").string(),
            "--user", options.user,
            "--password", options.password,
            "--reject", reject,
            "--events", (dir_ / "events.jsonl").string()};
  p.kill_grace = std::chrono::milliseconds(200);
  auto child = base::ChildProcess::Start(p);
  if (!child) {
    // ADD_FAILURE and a return, because the fatal ASSERT macros cannot be used in a constructor.
    ADD_FAILURE() << "start smtp server: " << child.error().What();
    return;
  }
  child_ = std::move(*child);
  // The 30 seconds bound only the wait for the port line, not the life of the server.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  auto line = child_->ReadLine(ctx, 1024);
  cancel();
  if (!line || !line->starts_with("PORT ")) {
    ADD_FAILURE() << "smtp server did not start: "
                  << (line ? *line : line.error().What()) << "\n" << child_->StderrTail();
    return;
  }
  // Skips the five characters of "PORT ", so "PORT 40123" gives 40123.
  port_ = std::stoi(line->substr(5));
}

// `child_` is declared after `dir_` and so is destroyed first, before the directory that holds its
// event file.
SmtpPeer::~SmtpPeer() = default;

fs::path SmtpPeer::ca_file() const { return CertDir() / "ca.pem"; }

std::string SmtpPeer::resolve_entry() const {
  // libcurl matches such an entry by name and port together, so it must carry the port the server
  // really got.
  return "mail.test:" + std::to_string(port_) + ":127.0.0.1";
}

std::vector<nlohmann::json> SmtpPeer::Events() const {
  std::vector<nlohmann::json> out;
  auto text = base::ReadFile(dir_ / "events.jsonl", 64 << 20);
  // A file that cannot be read gives the same empty list as a server that saw nothing.
  if (!text) return out;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    // Empty lines are skipped, and a last line without a line end is still taken. Text that is not
    // JSON makes parse throw.
    if (end > start) out.push_back(nlohmann::json::parse(text->substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

std::vector<nlohmann::json> SmtpPeer::Events(std::string_view kind) const {
  std::vector<nlohmann::json> out;
  for (nlohmann::json& e : Events()) {
    if (e.value("event", "") == kind) out.push_back(std::move(e));
  }
  return out;
}

std::string FromBase64(std::string_view text) {
  auto r = base::DecodeBase64(text);
  // Invalid Base64 becomes an empty string, so a comparison with expected text fails instead of
  // crashing.
  return r ? std::string(*r) : std::string();
}

}  // namespace quorel::mail::testing
