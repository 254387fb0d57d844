// Whole installations on a local network of network namespaces: each member
// namespace runs its own dbus-daemon and avahi-daemon and one instance
// (testing/instance/lan_instance.cpp: its own store, identity and sync
// service with real mDNS discovery and the QUIC listener), driven over its
// standard input and output; the test relay runs in the bridge's namespace.
// Needs root, ip, unshare, tc, dbus-daemon and avahi-daemon; skipped with the
// reason elsewhere. The network and everything in it goes on every path.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/lan/testing/netns_lan.h"
#include "internal/teamchat/invite_code.h"

namespace quorel::teamsync {
namespace {

using namespace std::chrono_literals;
using lan::testing::NetnsLan;
using nlohmann::json;

constexpr int64_t kDayMs = int64_t{24} * 3600 * 1000;

// One instance in a member namespace of the network.
class Node {
 public:
  // `interval` is the sync service's timer; passes also follow every wake.
  static base::Result<std::unique_ptr<Node>> Start(const NetnsLan& net, int member,
                                                   const std::filesystem::path& dir,
                                                   const std::string& name,
                                                   std::chrono::milliseconds interval) {
    std::vector<std::string> env = base::EnvWithout(
        base::Environ(), [](std::string_view n) { return n.starts_with("DBUS_"); });
    env = base::EnvSet(std::move(env), "DBUS_SYSTEM_BUS_ADDRESS", net.Bus(member));
    env = base::EnvSet(std::move(env), "TEAMCHAT_RELAY_HOSTS", NetnsLan::HubAddress());
    env = base::EnvSet(std::move(env), "HOME", dir.string());
    env = base::EnvSet(std::move(env), "XDG_CONFIG_HOME", (dir / "config").string());
    base::ProcessOptions o;
    o.argv =
        NetnsLan::In(net.Name(member), {QUOREL_LAN_INSTANCE, "--dir", dir.string(), "--name", name,
                                        "--interval-ms", std::to_string(interval.count())});
    o.env = std::move(env);
    o.stderr_cap = 256 << 10;
    o.kill_grace = 2s;
    std::unique_ptr<Node> node(new Node(name));
    QUOREL_ASSIGN_OR_RETURN(node->child_, base::ChildProcess::Start(o));
    QUOREL_ASSIGN_OR_RETURN(json hello, node->ReadAnswer(30s));
    if (!hello.value("ready", false)) return base::Fail("{} did not start: {}", name, hello.dump());
    node->uid_ = hello.value("user_id", "");
    node->fp_ = hello.value("fp", "");
    return node;
  }

  ~Node() { Kill(); }

  // One command; its answer ({"error": ...} when the instance failed it or
  // did not answer within 40 seconds).
  json Call(const std::string& line) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    base::ScopedCancel release(cancel);
    if (auto w = child_->Write(ctx, line + "\n"); !w) {
      return json{{"error", "write: " + w.error().What() + "; " + Tail()}};
    }
    auto answer = ReadAnswer(40s);
    if (!answer) return json{{"error", answer.error().What() + "; " + Tail()}};
    return *answer;
  }
  // A command that must succeed.
  json Must(const std::string& line) {
    json out = Call(line);
    EXPECT_FALSE(out.is_object() && out.contains("error")) << name_ << ": " << line << ": " << out;
    return out;
  }

  // Ends the instance at once (SIGKILL), as a crash or a pulled plug would.
  void Kill() {
    if (child_ == nullptr) return;
    ::kill(child_->pid(), SIGKILL);
    child_->Terminate(0s);
    child_.reset();
  }

  // What the instance logged lately, without the timings of its passes.
  std::string Tail() {
    if (!child_) return "";
    std::string out;
    std::istringstream in(child_->StderrTail());
    for (std::string line; std::getline(in, line);) {
      if (line.find("sync stages") == std::string::npos) out += line + "\n";
    }
    return out;
  }
  const std::string& uid() const { return uid_; }
  const std::string& fp() const { return fp_; }
  const std::string& name() const { return name_; }

 private:
  explicit Node(std::string name) : name_(std::move(name)) {}

  base::Result<json> ReadAnswer(base::Duration timeout) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
    base::ScopedCancel release(cancel);
    QUOREL_ASSIGN_OR_RETURN(std::string line, child_->ReadLine(ctx, 4 << 20));
    try {
      return json::parse(line);
    } catch (const std::exception& e) {
      return base::Fail("{} answered {}: {}", name_, line, e.what());
    }
  }

  std::string name_;
  std::unique_ptr<base::ChildProcess> child_;
  std::string uid_, fp_;
};

// The test relay, listening on the bridge's address in the hub namespace.
class HubRelay {
 public:
  static base::Result<std::unique_ptr<HubRelay>> Start(const NetnsLan& net) {
    base::ProcessOptions o;
    o.argv = NetnsLan::In(
        net.Hub(), {QUOREL_SYSTEM_PYTHON, QUOREL_TEST_RELAY_PY, "--host", NetnsLan::HubAddress()});
    o.env = base::EnvSet(base::Environ(), "PYTHONDONTWRITEBYTECODE", "1");
    o.stderr_cap = 64 << 10;
    std::unique_ptr<HubRelay> relay(new HubRelay(net.Hub()));
    QUOREL_ASSIGN_OR_RETURN(relay->child_, base::ChildProcess::Start(o));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    base::ScopedCancel release(cancel);
    QUOREL_ASSIGN_OR_RETURN(std::string line, relay->child_->ReadLine(ctx, 64));
    relay->port_ = std::atoi(line.c_str());
    if (relay->port_ <= 0) return base::Fail("test relay printed {}", line);
    return relay;
  }
  ~HubRelay() {
    if (child_) child_->Terminate(2s);
  }

  std::string ws_url() const {
    return "ws://" + NetnsLan::HubAddress() + ":" + std::to_string(port_) + "/ws";
  }
  // Replaces the relay's fault script (through its admin route, from inside
  // its namespace).
  base::Result<> SetFaults(const json& rules) {
    const std::string url =
        "http://" + NetnsLan::HubAddress() + ":" + std::to_string(port_) + "/admin/faults";
    QUOREL_RETURN_IF_ERROR(
        NetnsLan::Run(NetnsLan::In(hub_, {"curl", "-sS", "-f", "--noproxy", "*", "-X", "POST",
                                          "--data-binary", rules.dump(), url})));
    return base::Ok();
  }

 private:
  explicit HubRelay(std::string hub) : hub_(std::move(hub)) {}
  std::string hub_;
  std::unique_ptr<base::ChildProcess> child_;
  int port_ = 0;
};

// Polls `probe` (every 100 ms, up to a minute) until it holds: the tests
// wait on what the instances report, never for a fixed time.
bool Until(const std::function<bool()>& probe) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    if (probe()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return probe();
}

// The events of the timeline with this body.
std::vector<json> WithBody(const json& events, const std::string& body) {
  std::vector<json> out;
  if (!events.is_array()) return out;
  for (const json& e : events) {
    if (e.value("body", "") == body) out.push_back(e);
  }
  return out;
}

// Waits until `n` holds the message `body` exactly once; `events` is the
// room's timeline on `n` then (or at the end of the wait, with n's log in the
// failure).
::testing::AssertionResult HoldsOnce(Node& n, const std::string& room, const std::string& body,
                                     json& events) {
  if (Until([&] {
        events = n.Call("events " + room);
        return WithBody(events, body).size() == 1;
      })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << n.name() << " does not hold \"" << body
                                       << "\" once: " << events << "\n"
                                       << n.Tail();
}

bool HasMember(const json& members, const std::string& uid) {
  if (!members.is_array()) return false;
  for (const json& m : members) {
    if (m.value("user_id", "") == uid) return true;
  }
  return false;
}

std::string PinOf(const json& members, const std::string& uid) {
  if (!members.is_array()) return "";
  for (const json& m : members) {
    if (m.value("user_id", "") == uid) return m.value("fp", "");
  }
  return "";
}

class NetnsSyncTest : public ::testing::Test {
 protected:
  void Network(int members) {
    if (std::string why = NetnsLan::Unavailable({"tc", "curl"}); !why.empty()) {
      GTEST_SKIP() << why;
    }
    auto net = NetnsLan::Make(members);
    if (!net && net.error().Is(base::kUnavailable)) GTEST_SKIP() << net.error().What();
    ASSERT_TRUE(net) << net.error().What();
    net_ = std::move(*net);
  }

  std::unique_ptr<Node> Start(int member, const std::string& name,
                              std::chrono::milliseconds interval = 500ms) {
    auto node = Node::Start(*net_, member, net_->Dir() / name, name, interval);
    EXPECT_TRUE(node) << name << ": " << node.error().What();
    return node ? std::move(*node) : nullptr;
  }

  // Alice's room without relay, Bob joined over the local network by her
  // code, each trusting the other's key, both seeing the other directly.
  std::string LanRoom(Node& alice, Node& bob) {
    const std::string room = alice.Must("create Офис").value("room_id", "");
    const std::string code = alice.Must("invite " + room).value("code", "");
    EXPECT_EQ(bob.Must("join " + code).value("room_id", ""), room);
    alice.Must("trust " + room);
    bob.Must("trust " + room);
    for (Node* n : {&alice, &bob}) {
      json status;
      EXPECT_TRUE(Until([&] {
        status = n->Call("path " + room);
        return status.value("path", "") == "direct";
      })) << n->name()
          << ": " << status << "\n"
          << n->Tail();
    }
    return room;
  }

  // The instances are the test body's own, so they end before the network
  // they run in goes (TearDown, on every path).
  void TearDown() override { net_.reset(); }

  std::unique_ptr<NetnsLan> net_;
};

TEST_F(NetnsSyncTest, LanModeWaitsGoesDirectAndReportsTheLostPeer) {
  Network(2);
  if (IsSkipped() || HasFatalFailure()) return;
  auto alice = (Start(0, "Alice"));
  ASSERT_NE(alice, nullptr);
  const std::string room = alice->Must("create Офис").value("room_id", "");
  ASSERT_FALSE(room.empty());
  // A room without relay goes by the local network; nobody is there yet.
  json status = alice->Must("path " + room);
  EXPECT_EQ(status.value("mode", ""), "lan");
  EXPECT_EQ(status.value("path", ""), "waiting");
  EXPECT_EQ(status.value("peers", -1), 0);
  EXPECT_FALSE(status.contains("lost"));

  const std::string code = alice->Must("invite " + room).value("code", "");
  auto bob = (Start(1, "Bob"));
  ASSERT_NE(bob, nullptr);
  ASSERT_EQ(bob->Must("join " + code).value("room_id", ""), room) << bob->Tail();
  alice->Must("trust " + room);
  bob->Must("trust " + room);
  for (Node* n : {alice.get(), bob.get()}) {
    EXPECT_TRUE(Until([&] {
      status = n->Call("path " + room);
      return status.value("path", "") == "direct" && status.value("peers", 0) == 1;
    })) << n->name()
        << ": " << status;
  }

  // A message each way, stored once, by the direct path.
  alice->Must("send " + room + " привет напрямую");
  json got;
  ASSERT_TRUE(HoldsOnce(*bob, room, "привет напрямую", got));
  json e = WithBody(got, "привет напрямую")[0];
  EXPECT_EQ(e.value("author", ""), alice->uid());
  EXPECT_EQ(e.value("path", ""), "lan");
  EXPECT_LT(e.value("stored_seq", 0), 0);
  bob->Must("send " + room + " и тебе");
  ASSERT_TRUE(HoldsOnce(*alice, room, "и тебе", got))
      << "\nBob: " << bob->Call("events " + room) << "\n"
      << bob->Tail();
  EXPECT_EQ(WithBody(got, "привет напрямую").size(), 1u);  // her own copy, once
  EXPECT_TRUE(Until([&] { return alice->Call("outbox " + room).empty(); }));
  // Each pinned the other's certificate on the exchange.
  EXPECT_EQ(PinOf(alice->Must("members " + room), bob->uid()), bob->fp());
  EXPECT_EQ(PinOf(bob->Must("members " + room), alice->uid()), alice->fp());

  // Bob's machine dies: Alice's path is lost (it had a direct exchange).
  bob->Kill();
  EXPECT_TRUE(Until([&] {
    status = alice->Call("path " + room);
    return status.value("lost", false);
  })) << status;
  EXPECT_EQ(status.value("path", ""), "waiting");
  EXPECT_EQ(status.value("peers", -1), 0);
  EXPECT_GT(status.value("last_direct", int64_t{0}), 0);

  // What she writes meanwhile waits for him, and reaches him once he is
  // back with the same store.
  alice->Must("send " + room + " ты где?");
  json outbox;
  EXPECT_TRUE(Until([&] {
    outbox = alice->Call("outbox " + room);
    return outbox.size() == 1 && outbox[0].value("waiting_direct", false);
  })) << outbox;
  bob = Start(1, "Bob");
  ASSERT_NE(bob, nullptr);
  ASSERT_TRUE(HoldsOnce(*bob, room, "ты где?", got));
  EXPECT_TRUE(Until([&] { return alice->Call("outbox " + room).empty(); }));
  EXPECT_TRUE(Until([&] {
    status = alice->Call("path " + room);
    return status.value("path", "") == "direct" && !status.value("lost", false);
  })) << status;
}

TEST_F(NetnsSyncTest, AutoGoesDirectWhileTheRelayIsDownAndTheRelayNumbersOneCopyOnceUp) {
  Network(2);
  if (IsSkipped() || HasFatalFailure()) return;
  auto relay = HubRelay::Start(*net_);
  ASSERT_TRUE(relay) << relay.error().What();
  // Passes only when woken, so the test knows how many tried the relay
  // while it was down (three failed attempts would mark an item failed).
  auto alice = (Start(0, "Alice", 3600s));
  auto bob = (Start(1, "Bob", 3600s));
  ASSERT_TRUE(alice && bob);
  json created = alice->Must("create Офис " + (*relay)->ws_url());
  const std::string room = created.value("room_id", "");
  ASSERT_TRUE(created.value("relay_ok", false)) << created << "\n" << alice->Tail();
  const std::string code = alice->Must("invite " + room).value("code", "");
  ASSERT_EQ(bob->Must("join " + code).value("room_id", ""), room) << bob->Tail();
  // Alice learns of Bob from the relay's member list at her next pass.
  json members;
  ASSERT_TRUE(Until([&] {
    alice->Call("wake");
    members = alice->Call("members " + room);
    return HasMember(members, bob->uid());
  })) << members
      << "\n"
      << alice->Tail();
  alice->Must("trust " + room);
  bob->Must("trust " + room);
  // Both have the room open (the path call marks it active), so mode "auto"
  // serves it on the local network too.
  const std::vector<Node*> both = {alice.get(), bob.get()};
  auto pass_all = [&] {
    for (Node* n : both) n->Call("wake");
  };
  for (Node* n : both) {
    json status;
    EXPECT_TRUE(Until([&] {
      for (Node* m : both) status = m->Call("path " + room);
      pass_all();
      status = n->Call("path " + room);
      return status.value("mode", "") == "auto" && status.value("path", "") == "direct";
    })) << n->name()
        << ": " << status << "\n"
        << n->Tail();
  }

  // The relay is down: every connection is cut at its first message.
  ASSERT_TRUE((*relay)->SetFaults(
      json::array({{{"on", "auth"}, {"action", "close"}, {"abrupt", true}, {"times", 0}}})));
  alice->Must("send " + room + " пока без сервера");
  json got;
  ASSERT_TRUE(HoldsOnce(*bob, room, "пока без сервера", got));
  EXPECT_EQ(WithBody(got, "пока без сервера")[0].value("path", ""), "lan");
  EXPECT_LT(WithBody(got, "пока без сервера")[0].value("stored_seq", 0), 0);
  bob->Must("send " + room + " слышу");
  ASSERT_TRUE(HoldsOnce(*alice, room, "слышу", got));
  // In mode "auto" the items still wait for the relay.
  EXPECT_EQ(alice->Must("outbox " + room).size(), 1u);
  EXPECT_EQ(bob->Must("outbox " + room).size(), 1u);

  // The relay is up again: everything is posted, each event numbered by the
  // relay and kept once by both.
  ASSERT_TRUE((*relay)->SetFaults(json::array()));
  alice->Must("send " + room + " и через сервер");
  const std::vector<std::string> bodies = {"пока без сервера", "слышу", "и через сервер"};
  for (Node* n : both) {
    EXPECT_TRUE(Until([&] {
      pass_all();
      got = n->Call("events " + room);
      for (const std::string& body : bodies) {
        auto copies = WithBody(got, body);
        if (copies.size() != 1 || copies[0].value("stored_seq", 0) <= 0) return false;
      }
      return n->Call("outbox " + room).empty();
    })) << n->name()
        << ": " << got << "\n"
        << n->Tail();
    std::set<std::string> ids;
    for (const json& e : got) EXPECT_TRUE(ids.insert(e.value("id", "")).second) << "twice: " << e;
    std::set<int64_t> seqs;
    for (const std::string& body : bodies) {
      for (const json& e : WithBody(got, body)) seqs.insert(e.value("stored_seq", int64_t{0}));
    }
    EXPECT_EQ(seqs.size(), bodies.size()) << got;  // a number of its own for each
  }
}

TEST_F(NetnsSyncTest, ThirdInstanceJoinsByInvite) {
  Network(3);
  if (IsSkipped() || HasFatalFailure()) return;
  auto alice = (Start(0, "Alice"));
  auto bob = (Start(1, "Bob"));
  auto carol = (Start(2, "Carol"));
  ASSERT_TRUE(alice && bob && carol);
  const std::string room = LanRoom(*alice, *bob);
  const std::string alice_code = alice->Must("invite " + room).value("code", "");
  // Bob issued a code of his own: both machines take joins.
  const std::string bob_code = bob->Must("invite " + room).value("code", "");
  ASSERT_FALSE(alice_code.empty() || bob_code.empty());

  struct Refusal {
    std::string what;
    std::function<std::string()> code;  // prepares the acceptors, gives the code
    uint64_t close_code;
    std::string reason;
  };
  const std::vector<Refusal> refusals = {
      {"wrong secret",
       [&] {
         auto invite = teamchat::DecodeInvite(alice_code, std::time(nullptr));
         EXPECT_TRUE(invite) << invite.error().What();
         invite->invite_secret = "00000000000000000000000000000000";
         return teamchat::EncodeInvite(*invite).value();
       },
       5, "секрет приглашения не сходится"},
      {"newest code 15 days old",
       [&] {
         for (Node* n : {alice.get(), bob.get()}) {
           n->Must("clock " + std::to_string(15 * kDayMs));
         }
         return alice_code;
       },
       1, "teamchat: вступление в комнату закрыто"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    json refused = carol->Call("join " + r.code());
    EXPECT_TRUE(refused.contains("error")) << refused;
    EXPECT_EQ(refused.value("close_code", uint64_t{0}), r.close_code) << refused;
    EXPECT_EQ(refused.value("close_reason", ""), r.reason) << refused;
    // Nothing is stored on either side.
    EXPECT_TRUE(carol->Must("rooms").empty());
    for (Node* n : {alice.get(), bob.get()}) {
      EXPECT_FALSE(HasMember(n->Must("members " + room), carol->uid())) << n->name();
    }
  }
  for (Node* n : {alice.get(), bob.get()}) n->Must("clock 0");

  // Both machines admit her; she merges their lists and pins both. Alice,
  // asked first, lists Bob as she stored him at his join (no signature over
  // his X25519 key); Bob's own record replaces that copy.
  ASSERT_EQ(carol->Must("join " + alice_code).value("room_id", ""), room) << carol->Tail();
  const json members = carol->Must("members " + room);
  EXPECT_EQ(members.size(), 3u) << members;
  for (Node* n : {alice.get(), bob.get()}) {
    EXPECT_TRUE(HasMember(members, n->uid())) << n->name();
    EXPECT_EQ(PinOf(members, n->uid()), n->fp()) << n->name();
    EXPECT_TRUE(HasMember(n->Must("members " + room), carol->uid())) << n->name();
  }

  // Her first message reaches both once they trust her key.
  for (Node* n : {alice.get(), bob.get(), carol.get()}) n->Must("trust " + room);
  carol->Must("send " + room + " всем привет");
  for (Node* n : {alice.get(), bob.get()}) {
    json got;
    EXPECT_TRUE(HoldsOnce(*n, room, "всем привет", got));
  }
}

TEST_F(NetnsSyncTest, LossyLinksStillDeliverEveryMessageOnceAndInOrder) {
  Network(2);
  if (IsSkipped() || HasFatalFailure()) return;
  auto alice = (Start(0, "Alice"));
  auto bob = (Start(1, "Bob"));
  ASSERT_TRUE(alice && bob);
  const std::string room = LanRoom(*alice, *bob);
  for (int member : {0, 1}) {
    auto lossy = net_->SetLoss(member, 10);
    if (!lossy && lossy.error().Is(base::kUnavailable)) GTEST_SKIP() << lossy.error().What();
    ASSERT_TRUE(lossy) << lossy.error().What();
  }

  std::vector<std::string> sent;
  for (int i = 1; i <= 10; ++i) {
    sent.push_back("сообщение " + std::to_string(i));
    alice->Must("send " + room + " " + sent.back());
  }
  json got;
  ASSERT_TRUE(Until([&] {
    got = bob->Call("events " + room);
    int n = 0;
    for (const std::string& body : sent) n += WithBody(got, body).empty() ? 0 : 1;
    return n == static_cast<int>(sent.size());
  })) << got
      << "\n"
      << bob->Tail();
  std::vector<std::string> order;
  std::set<std::string> ids;
  for (const json& e : got) {
    EXPECT_TRUE(ids.insert(e.value("id", "")).second) << "twice: " << e;
    if (e.value("author", "") == alice->uid()) order.push_back(e.value("body", ""));
  }
  EXPECT_EQ(order, sent);
  EXPECT_TRUE(Until([&] { return alice->Call("outbox " + room).empty(); }));
}

}  // namespace
}  // namespace quorel::teamsync
