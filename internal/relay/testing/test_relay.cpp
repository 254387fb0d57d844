/*
 * Runs a Python relay as a child process and drives it over HTTP. Launch starts the process and
 * learns its port from the first line it prints; Start wraps that in an object, and Restart and
 * RestartEmpty launch again on the same port. Stop saves the rooms to a file, which only Restart
 * passes on. The remaining calls go through Admin, which makes one blocking request and turns any
 * status but 200 into an error.
 */
#include "internal/relay/testing/test_relay.h"

#include <curl/curl.h>

#include <chrono>
#include <utility>

#include "internal/base/json.h"

namespace quorel::relay::testing {
namespace {

// libcurl takes a return value other than the byte count offered as a failed write and ends the
// transfer, so the full size goes back.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

base::Result<TestRelay::Launched> TestRelay::Launch(const std::vector<std::string>& args) {
  base::ProcessOptions opts;
  opts.argv = {QUOREL_SYSTEM_PYTHON, QUOREL_TEST_RELAY_PY};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  // Keeps Python from leaving bytecode cache files beside the script.
  opts.env = base::EnvSet(base::Environ(), "PYTHONDONTWRITEBYTECODE", "1");
  opts.stderr_cap = 64 << 10;
  opts.kill_grace = std::chrono::seconds(2);
  QUOREL_ASSIGN_OR_RETURN(std::unique_ptr<base::ChildProcess> child,
                          base::ChildProcess::Start(opts));
  // Bounds the wait for the port line, so a relay that hangs while starting fails the test after
  // 30 seconds.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  base::ScopedCancel release(cancel);
  auto line = child->ReadLine(ctx, 64);
  if (!line) {
    // What the script wrote to stderr, such as a Python traceback, usually tells more than the
    // failed read.
    std::string tail = child->StderrTail();
    return base::Fail("test relay did not start: {}: {}", line.error(), tail);
  }
  int port = std::atoi(line->c_str());
  // atoi gives 0 for text that is no number, so "abc" is refused just like "0". The upper bound
  // keeps the cast to uint16_t from wrapping: 65536 would become 0.
  if (port <= 0 || port > 65535) return base::Fail("test relay printed {}", *line);
  return Launched{std::move(child), static_cast<uint16_t>(port)};
}

base::Result<std::unique_ptr<TestRelay>> TestRelay::Start(std::vector<std::string> args) {
  bool tls = false;
  // The flag only picks the scheme of the URLs; the relay itself gets the certificate through the
  // arguments.
  for (const std::string& a : args) tls = tls || a == "--cert";
  QUOREL_ASSIGN_OR_RETURN(Launched launched, Launch(args));
  return std::unique_ptr<TestRelay>(new TestRelay(std::move(args), std::move(launched), tls));
}

TestRelay::TestRelay(std::vector<std::string> args, Launched launched, bool tls)
    : args_(std::move(args)), child_(std::move(launched.child)), port_(launched.port), tls_(tls) {}

TestRelay::~TestRelay() {
  if (child_) child_->Terminate(std::chrono::seconds(2));
}

void TestRelay::Stop() {
  if (!child_) return;
  // The rooms must be fetched while the process still answers. If that fails, the relay is stopped
  // all the same, and a file from an earlier Stop stays as it was.
  if (auto rooms = Admin("GET", "/admin/rooms", "")) {
    if (!state_dir_) state_dir_ = std::make_unique<base::testing::TempDir>();
    state_dir_->Write("rooms.json", *rooms);
  }
  child_->Terminate(std::chrono::seconds(2));
  // A null child marks the relay as stopped: a second Stop returns at once and the destructor has
  // nothing to end.
  child_.reset();
}

base::Result<> TestRelay::Restart() {
  // Does nothing after an explicit Stop, so the rooms saved then are the ones loaded here.
  Stop();
  // Works on a copy, so repeated restarts do not pile up --state and --port in args_.
  std::vector<std::string> args = args_;
  if (state_dir_) {
    args.push_back("--state");
    args.push_back((*state_dir_ / "rooms.json").string());
  }
  args.push_back("--port");
  args.push_back(std::to_string(port_));
  // If this fails, child_ stays null and the object still counts as stopped.
  QUOREL_ASSIGN_OR_RETURN(Launched launched, Launch(args));
  child_ = std::move(launched.child);
  return base::Ok();
}

base::Result<> TestRelay::RestartEmpty() {
  // This also saves the rooms, but the arguments below leave out --state, so the new process is
  // not told of them.
  Stop();
  std::vector<std::string> args = args_;
  args.push_back("--port");
  args.push_back(std::to_string(port_));
  QUOREL_ASSIGN_OR_RETURN(Launched launched, Launch(args));
  child_ = std::move(launched.child);
  return base::Ok();
}

base::Result<> TestRelay::RemoveMember(const std::string& room_id, const std::string& user_id) {
  nlohmann::json body = {{"room_id", room_id}, {"user_id", user_id}};
  QUOREL_RETURN_IF_ERROR(Admin("POST", "/admin/remove", body.dump()));
  return base::Ok();
}

base::Result<> TestRelay::ForgetEvents(const std::string& room_id) {
  nlohmann::json body = {{"room_id", room_id}};
  QUOREL_RETURN_IF_ERROR(Admin("POST", "/admin/forget", body.dump()));
  return base::Ok();
}

std::string TestRelay::ws_url() const {
  return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + "/ws";
}

std::string TestRelay::http_base() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

base::Result<std::string> TestRelay::Admin(const std::string& method, const std::string& path,
                                           const std::string& body) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return base::Fail("curl_easy_init");
  std::string url = http_base() + path;
  std::string out;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Ignores proxies set in the environment, which could not reach this machine's loopback address.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The test relay's own certificate is made by the test; only these admin
  // calls of the test skip its check.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  // Without POSTFIELDS libcurl sends a GET, so any method but "POST" ends up as a GET and its body
  // is ignored.
  if (method == "POST") {
    // libcurl keeps this pointer without copying the data; body outlives the perform call below.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The handle is released before the checks, so both error returns leave nothing behind.
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return base::Fail("admin {}: {}", path, curl_easy_strerror(rc));
  if (status != 200) return base::Fail("admin {}: HTTP {}: {}", path, status, out);
  return out;
}

base::Result<> TestRelay::SetFaults(const nlohmann::json& rules) {
  QUOREL_RETURN_IF_ERROR(Admin("POST", "/admin/faults", rules.dump()));
  return base::Ok();
}

base::Result<nlohmann::json> TestRelay::State() {
  QUOREL_ASSIGN_OR_RETURN(std::string text, Admin("GET", "/admin/state", ""));
  return base::ParseJson(text);
}

base::Result<nlohmann::json> TestRelay::Log() {
  QUOREL_ASSIGN_OR_RETURN(std::string text, Admin("GET", "/admin/log", ""));
  return base::ParseJson(text);
}

// Stays unparsed because nlohmann::json sorts object keys by default, which would lose the order
// they were written in.
base::Result<std::string> TestRelay::LogText() { return Admin("GET", "/admin/log", ""); }

base::Result<int> TestRelay::CountFrames(std::string_view type) {
  QUOREL_ASSIGN_OR_RETURN(nlohmann::json entries, Log());
  int n = 0;
  for (const auto& entry : entries) {
    // The contains test must come first: operator[] on a const object requires the key to exist. A
    // frame without "type" counts as "".
    if (entry.contains("frame") && entry["frame"].is_object() &&
        entry["frame"].value("type", "") == type) {
      ++n;
    }
  }
  return n;
}

base::Result<int> TestRelay::Push(const std::string& room_id, const nlohmann::json& frame) {
  nlohmann::json body = {{"room_id", room_id}, {"frame", frame}};
  QUOREL_ASSIGN_OR_RETURN(std::string text, Admin("POST", "/admin/push", body.dump()));
  QUOREL_ASSIGN_OR_RETURN(nlohmann::json j, base::ParseJson(text));
  return j.value("sent", 0);
}

}  // namespace quorel::relay::testing
