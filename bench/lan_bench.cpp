// The direct path on loopback: one delivery (QUIC handshake, both signed
// hellos, a data frame of 1 KiB or 4 MiB, the acknowledgement) against a
// TLS 1.3 TCP exchange of the same bytes in the same run; and, in mode "lan",
// the time from a wake of the sender's sync service to the notice on the
// peer's hub, the pass's one-second browse included (a test network that
// browses as long as mDNS does stands in for avahi-daemon).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/shared_fixture.h"
#include "bench/team_wake.h"
#include "internal/base/context.h"
#include "internal/lan/frame.h"
#include "internal/lan/hello.h"
#include "internal/lan/identity.h"
#include "internal/lan/transport.h"
#include "internal/teamchat/crypto.h"
#include "internal/teamchat/hub.h"
#include "internal/teamchat/signals.h"
#include "internal/teamchat/testing/identity.h"
#include "internal/teamchat/testing/store_fixture.h"
#include "internal/teamsync/sync_service.h"
#include "internal/teamsync/testing/fake_lan.h"

namespace quorel::lan {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRoom = "1a2b3c4d5e6f7081";

// Sorted milliseconds into p50, p90 and max counters.
using bench::Percentiles;

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Times each run of `exchange` (which answers an error text, empty when it
// went through) as the iteration's time, then reports the percentiles and the
// frame bytes moved.
void TimeExchanges(benchmark::State& state, const std::function<std::string()>& exchange) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::string error = exchange();
    const double took = MsSince(start);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(took / 1e3);
    ms.push_back(took);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  Percentiles(state, std::move(ms));
}

// ---- One delivery over the direct path ------------------------------------

// One installation: a store, its identity, certificate and transport; frames
// received are counted, not kept.
struct Side {
  teamchat::testing::TestStore store;
  std::unique_ptr<teamchat::Crypto> crypto = teamchat::Crypto::New(*store).value();
  StoreKeyStore keys{*store};
  LANIdentity id = LoadOrCreateLANIdentity(keys).value();
  CryptoSigner signer{*crypto};
  StoreDirectory dir{*store};
  std::atomic<int> received{0};
  LANTransport transport{&id, &signer, &dir,
                         [this](const LANPeer&, std::string_view) { received.fetch_add(1); }};

  Side() {
    teamproto::Room r;
    r.id = std::string(kRoom);
    r.name = "room";
    r.created_at = 1;
    (void)store->SaveRoom(r).value();
    (void)store->SaveMember(kRoom, teamchat::testing::MemberOf(*crypto, kRoom)).value();
  }
};

// Two members of one room, A listening on 127.0.0.1.
struct DeliveryBench {
  Side a, b;
  DeliveryBench() {
    (void)a.store->SaveMember(kRoom, teamchat::testing::MemberOf(*b.crypto, kRoom)).value();
    (void)b.store->SaveMember(kRoom, teamchat::testing::MemberOf(*a.crypto, kRoom)).value();
    (void)a.transport.Listen(0).value();
  }
  LANPeer Target() const {
    return LANPeer{"127.0.0.1", a.transport.Port(), a.id.fingerprint, "", ""};
  }
  // One hello as this side sends it (the exporter is a stand-in of its size).
  std::string HelloBytes() {
    return EncodeHello(b.transport.NewHello(kRoom, std::string(32, 'e')).value());
  }
};

DeliveryBench& Delivery() {
  return quorel::bench::SharedFixture<DeliveryBench>();
}

void BM_LanDelivery(benchmark::State& state) {
  DeliveryBench& b = Delivery();
  const std::string frame(static_cast<size_t>(state.range(0)), 'f');
  const LANPeer target = b.Target();
  const base::Context ctx = base::Context::Background();
  TimeExchanges(state, [&]() -> std::string {
    auto seen = b.b.transport.Send(ctx, kRoom, target, frame);
    return seen ? "" : seen.error().What();
  });
}
BENCHMARK(BM_LanDelivery)
    ->Arg(1024)
    ->Arg(4 << 20)
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// ---- Baseline: TLS 1.3 over TCP, the same bytes ---------------------------

// A self-signed P-256 certificate and its key for the server.
struct ServerCert {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ServerCert() {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
  }
};

class SslSource final : public ByteSource {
 public:
  explicit SslSource(SSL* ssl) : ssl_(ssl) {}
  base::Result<size_t> ReadSome(char* buf, size_t n) override {
    const int got = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 20)));
    if (got > 0) return static_cast<size_t>(got);
    if (SSL_get_error(ssl_, got) == SSL_ERROR_ZERO_RETURN) return size_t{0};
    return base::MakeError("tls: чтение не удалось");
  }

 private:
  SSL* ssl_;
};

bool WriteAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The listening side: for each connection its hello, the peer's hello and
// frame, then an empty acknowledgement frame.
struct TlsServer {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  std::string hello;
  std::thread thread;

  explicit TlsServer(std::string hello_bytes) : hello(std::move(hello_bytes)) {
    static ServerCert cert;
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_use_certificate(ctx, cert.cert);
    SSL_CTX_use_PrivateKey(ctx, cert.key);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd, 16);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    thread = std::thread([this] { Serve(); });
    thread.detach();  // lives as long as the process
  }

  void Serve() {
    for (;;) {
      const int c = accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      const int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1 && WriteAll(ssl, hello)) {
        SslSource src(ssl);
        if (ReadLANFrame(src, kMaxHello) && ReadLANFrame(src, kMaxFrame)) {
          (void)WriteAll(ssl, EncodeLANFrame(""));
          (void)ReadLANFrame(src, 0);  // the client's close
        }
      }
      SSL_free(ssl);
      close(c);
    }
  }
};

// One exchange from the client's side: connect, handshake, hellos, the frame
// and the acknowledgement; whether it went through.
bool TlsExchange(SSL_CTX* ctx, uint16_t port, std::string_view hello, std::string_view frame) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1 && WriteAll(ssl, hello)) {
      SslSource src(ssl);
      ok = ReadLANFrame(src, kMaxHello) && WriteAll(ssl, frame) && ReadLANFrame(src, 0);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }
  close(fd);
  return ok;
}

void BM_TlsTcpExchangeBaseline(benchmark::State& state) {
  DeliveryBench& b = Delivery();
  const std::string hello = EncodeLANFrame(b.HelloBytes());
  static TlsServer* server = new TlsServer(hello);
  static SSL_CTX* client = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);  // the direct path pins instead
    return c;
  }();
  const std::string frame = EncodeLANFrame(std::string(static_cast<size_t>(state.range(0)), 'f'));
  TimeExchanges(state, [&]() -> std::string {
    return TlsExchange(client, server->port, hello, frame) ? "" : "the TLS exchange failed";
  });
}
BENCHMARK(BM_TlsTcpExchangeBaseline)
    ->Arg(1024)
    ->Arg(4 << 20)
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
}  // namespace quorel::lan

// ---- Wake to the peer's hub in mode "lan" ---------------------------------

namespace quorel::teamsync {
namespace {

using namespace std::chrono_literals;

// A discovery of the test network whose Find browses for the whole timeout,
// as the mDNS one does.
class BrowsingDiscovery final : public lan::Discovery {
 public:
  explicit BrowsingDiscovery(std::unique_ptr<lan::Discovery> inner) : in_(std::move(inner)) {}
  base::Result<> AnnounceRoom(std::string_view room_id, int port, std::string_view name) override {
    return in_->AnnounceRoom(room_id, port, name);
  }
  void WithdrawRoom(std::string_view room_id) override { in_->WithdrawRoom(room_id); }
  void Withdraw() override { in_->Withdraw(); }
  std::vector<std::string> ActiveRooms() override { return in_->ActiveRooms(); }
  base::Result<std::vector<lan::LANPeer>> Find(const base::Context& ctx, std::string_view room_id,
                                               base::Duration timeout) override {
    (void)ctx.Sleep(timeout);
    return in_->Find(ctx, room_id, timeout);
  }

 private:
  std::unique_ptr<lan::Discovery> in_;
};

struct User {
  teamchat::testing::TestStore store;
  std::unique_ptr<teamchat::Crypto> crypto = teamchat::Crypto::New(*store).value();
  teamchat::Hub hub;
  std::unique_ptr<SyncService> svc;
  explicit User(testing::FakeLAN& net) {
    SyncOptions options;
    options.hub = &hub;
    options.discovery = [&net](const lan::LANIdentity& id) {
      return std::make_unique<BrowsingDiscovery>(net.NewDiscovery(id));
    };
    svc = std::make_unique<SyncService>(*store, *crypto, 1h, options);
  }
};

using bench::Loop;

struct LanWakeBench {
  testing::FakeLAN net;
  User alice{net}, bob{net};
  teamproto::Room room;
  std::shared_ptr<teamchat::HubChan> bob_notes = bob.hub.Subscribe();
  std::unique_ptr<Loop> alice_loop, bob_loop;
  int next = 0;

  LanWakeBench() {
    room.id = "c1c2c3c4c5c6c7c8";
    room.name = "LAN";
    room.created_at = 1700000000000;
    for (User* u : {&alice, &bob}) {
      (void)u->store->SaveRoom(room).value();
      (void)u->store
          ->SaveMember(room.id,
                       teamchat::testing::MemberOf(*alice.crypto, room.id, "Alice", "owner"))
          .value();
      (void)u->store->SaveMember(room.id, teamchat::testing::MemberOf(*bob.crypto, room.id, "Bob"))
          .value();
      (void)u->store->SetTransportMode("lan").value();
    }
    (void)alice.store->SetPinAccepted(room.id, bob.crypto->UserID(), true).value();
    (void)bob.store->SetPinAccepted(room.id, alice.crypto->UserID(), true).value();
    alice_loop = std::make_unique<Loop>(*alice.svc);
    bob_loop = std::make_unique<Loop>(*bob.svc);
    // Both listen and announce once their first passes are over.
    while (alice.svc->Passes() < 1 || bob.svc->Passes() < 1 || net.Announced(room.id) < 2) {
      std::this_thread::sleep_for(10ms);
    }
  }

  void Queue() { bench::QueueText(*alice.store, room.id, "напрямую", ++next); }
};

void BM_LanWakeToPeerHub(benchmark::State& state) {
  LanWakeBench& b = quorel::bench::SharedFixture<LanWakeBench>();
  bench::MeasureWakes(state, *b.alice.svc, *b.bob_notes, b.room.id, [&b] { b.Queue(); });
}
BENCHMARK(BM_LanWakeToPeerHub)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace
}  // namespace quorel::teamsync
