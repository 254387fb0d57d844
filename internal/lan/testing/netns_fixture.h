#pragma once
// NetnsFixture: a GoogleTest fixture with two network namespaces joined by a
// veth pair (kAddrA in the first, kAddrB in the second). A namespace for which
// WithDaemons() says so gets its own dbus-daemon and avahi-daemon (IPv4, its
// veth end only) on a private /run (unshare -m); the bus listens on a socket
// path that stays the same for every test of the process (libdbus reads the
// system bus address once), so this process reaches it through Bus() with
// DBUS_SYSTEM_BUS_ADDRESS set before its first use. Needs root and the tools
// that Tools() names; skipped with the reason elsewhere. It owns the
// namespaces it makes and ends only the processes inside them.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/base/result.h"

namespace quorel::lan::testing {

inline constexpr char kAddrA[] = "10.77.0.1";
inline constexpr char kAddrB[] = "10.77.0.2";

// Starts the namespace's own dbus-daemon (listening on `bus`, a socket path
// outside the namespace, so any process reaches it) and avahi-daemon (IPv4,
// on the interface "v" + ns only), both on a private /run (unshare -m); the
// script and the daemons' configuration go into `dir`.
base::Result<> StartNetnsDaemons(const std::filesystem::path& dir, const std::string& ns,
                                 const std::filesystem::path& bus);

class NetnsFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Programs the test needs besides ip and unshare (and the daemons when
  // some namespace gets them).
  virtual std::vector<std::string> Tools() const { return {}; }
  // Whether the first (a_) or second (b_) namespace gets the daemons.
  virtual bool WithDaemons(bool second) const {
    (void)second;
    return true;
  }

  // The address of a namespace's system bus, and its socket.
  std::string Bus(const std::string& ns) const;
  std::filesystem::path BusPath(const std::string& ns) const;
  // This environment with the namespace's bus as the system bus.
  std::vector<std::string> EnvOf(const std::string& ns) const;

  // Runs a tool to its end within 30 seconds.
  static base::Result<base::ProcessResult> RunTool(
      std::vector<std::string> argv, std::optional<std::vector<std::string>> env = {});
  static bool Ok(const base::Result<base::ProcessResult>& r);

  std::string a_, b_;
  bool made_a_ = false, made_b_ = false;
  std::filesystem::path dir_;
};

}  // namespace quorel::lan::testing
