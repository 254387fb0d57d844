#pragma once
// The test relay (test_relay.py) as a child process of a test, on 127.0.0.1
// port 0, with its admin routes: the fault script, the state, the log and
// pushes sent by hand. Also sets TEAMCHAT_RELAY_HOSTS=127.0.0.1 for its life.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/process.h"
#include "internal/base/result.h"
#include "internal/base/testing/scoped_env_var.h"
#include "internal/base/testing/temp_dir.h"

namespace quorel::relay::testing {

class TestRelay {
 public:
  // Starts the relay with extra arguments ("--faults", "[...]", "--blob-cap",
  // "1000", "--cert", pem, "--key", pem, ...).
  static base::Result<std::unique_ptr<TestRelay>> Start(std::vector<std::string> args = {});
  ~TestRelay();

  uint16_t port() const { return port_; }
  // "ws://127.0.0.1:PORT/ws" (or wss:// when started with a certificate).
  std::string ws_url() const;
  std::string http_base() const;

  // Replaces the fault script (a JSON list of rules).
  base::Result<> SetFaults(const nlohmann::json& rules);
  base::Result<nlohmann::json> State();
  base::Result<nlohmann::json> Log();
  // The log as the relay wrote it (keys of each frame in arrival order).
  base::Result<std::string> LogText();
  // How many logged client frames have this "type".
  base::Result<int> CountFrames(std::string_view type);
  // Sends `frame` to every authenticated connection of the room; how many.
  base::Result<int> Push(const std::string& room_id, const nlohmann::json& frame);

  // An outage: Stop ends the relay (its connections drop, its port refuses);
  // Restart brings it back on the same port with the rooms it had when
  // stopped (members, events, numbering; not the fault script, the log or the
  // file blocks).
  void Stop();
  base::Result<> Restart();
  // A relay that lost its state: back on the same port with no rooms at all.
  base::Result<> RestartEmpty();
  // The room loses its events and numbering (numbers from 1 again) and its
  // watermarks; its members stay.
  base::Result<> ForgetEvents(const std::string& room_id);
  // The owner's removal of a member: the relay lists it no more and answers
  // its handshake with the error "removed".
  base::Result<> RemoveMember(const std::string& room_id, const std::string& user_id);

 private:
  struct Launched {
    std::unique_ptr<base::ChildProcess> child;
    uint16_t port;
  };
  static base::Result<Launched> Launch(const std::vector<std::string>& args);
  TestRelay(std::vector<std::string> args, Launched launched, bool tls);
  base::Result<std::string> Admin(const std::string& method, const std::string& path,
                                  const std::string& body);

  base::testing::ScopedEnvVar hosts_{"TEAMCHAT_RELAY_HOSTS", "127.0.0.1"};
  std::unique_ptr<base::testing::TempDir> state_dir_;  // the rooms between runs; made by Stop
  std::vector<std::string> args_;
  std::unique_ptr<base::ChildProcess> child_;
  uint16_t port_;
  bool tls_;
};

}  // namespace quorel::relay::testing
