/*
 * Announces rooms as Avahi services and browses for the machines that announce a given room. Both
 * share one client and its poll thread, which EnsureClient creates on first use and rebuilds after
 * the daemon is lost. Avahi's callbacks run on the poll thread and only gather raw entries in a
 * Browse; Find waits out its timeout, then parses and filters them on the caller's thread. Impl's
 * mutex comes before the poll lock, and the poll lock is held for calls on Avahi objects while the
 * thread runs.
 */
#include "internal/lan/mdns_discovery.h"

#include <net/if.h>

#include <atomic>
#include <condition_variable>
#include <set>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include "internal/base/log.h"
#include "internal/lan/join_messages.h"
#include "internal/teamchat/store.h"

namespace quorel::lan {
namespace {

constexpr char kServiceType[] = "_quorel._udp";
constexpr size_t kQueueSize = 64;

// Shared by the whole process and never reset: exchange lets the first failure log and keeps later
// ones silent, though each still returns its error.
std::atomic<bool> g_logged_unavailable{false};

base::Error Unavailable(std::string_view cause) {
  base::Error e = base::MakeError("teamchat: поиск в локальной сети недоступен: {}", cause);
  if (!g_logged_unavailable.exchange(true)) base::Log("team-chat lan", "{}", e.What());
  return e;
}

// One browse: the entries resolved so far, at most kQueueSize of them.
struct Browse {
  std::mutex mu;
  std::vector<LANEntry> entries;  // guarded by mu
  std::set<std::string> seen;     // instance + interface + protocol; guarded by mu
  // Find sets this before it creates the browser, because OnBrowse needs it as soon as the first
  // service turns up.
  AvahiClient* client = nullptr;
  // Each resolver holds a pointer to this Browse, so Find frees them before the Browse goes out of
  // scope.
  std::vector<AvahiServiceResolver*> resolvers;  // poll thread only
};

// Runs on the poll thread. The address and TXT list belong to Avahi and last only for the call, so
// everything needed is copied into the entry.
void OnResolved(AvahiServiceResolver* r, AvahiIfIndex iface, AvahiProtocol, AvahiResolverEvent event,
                const char*, const char*, const char*, const char*, const AvahiAddress* a,
                uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
  auto* browse = static_cast<Browse*>(userdata);
  if (event != AVAHI_RESOLVER_FOUND || a == nullptr) return;
  (void)r;
  LANEntry entry;
  entry.srv_port = port;
  // TXT strings may hold any byte, a zero included, so each is copied by its length.
  for (AvahiStringList* l = txt; l != nullptr; l = avahi_string_list_get_next(l)) {
    entry.txt.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(l)),
                           avahi_string_list_get_size(l));
  }
  char text[AVAHI_ADDRESS_STR_MAX] = {};
  avahi_address_snprint(text, sizeof text, a);
  std::string host = text;
  if (a->proto == AVAHI_PROTO_INET) {
    entry.ipv4 = host;
  } else {
    // Link-local addresses need their zone to be dialled.
    const bool link_local = a->data.ipv6.address[0] == 0xfe && (a->data.ipv6.address[1] & 0xc0) == 0x80;
    // The test above matches fe80::/10: the second byte's top two bits must be 10, so fe80 and
    // febf pass and fec0 does not. On eth0 the address fe80::1 becomes fe80::1%eth0. If the
    // interface has no name to give, the address stays without a zone.
    char name[IF_NAMESIZE] = {};
    if (link_local && iface > 0 && if_indextoname(static_cast<unsigned>(iface), name) != nullptr) {
      host += "%" + std::string(name);
    }
    entry.ipv6 = host;
  }
  entry.first_addr = host;
  std::lock_guard lock(browse->mu);
  // Entries beyond the queue's size are dropped, as a full queue drops them.
  if (browse->entries.size() < kQueueSize) browse->entries.push_back(std::move(entry));
}

// Starts a resolver for each new service; the address and TXT data arrive later in OnResolved.
// Removals are ignored, so an entry once gathered stays for the rest of the browse.
void OnBrowse(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event,
              const char* name, const char* type, const char* domain, AvahiLookupResultFlags,
              void* userdata) {
  auto* browse = static_cast<Browse*>(userdata);
  if (event != AVAHI_BROWSER_NEW) return;
  {
    std::lock_guard lock(browse->mu);
    // The interface and protocol are part of the key because one instance can have a different
    // address on each of them; only an exact repeat is skipped.
    std::string key = std::string(name) + "\n" + std::to_string(iface) + "\n" + std::to_string(proto);
    if (!browse->seen.insert(key).second) return;
  }
  AvahiServiceResolver* r =
      avahi_service_resolver_new(browse->client, iface, proto, name, type, domain,
                                 AVAHI_PROTO_UNSPEC, static_cast<AvahiLookupFlags>(0), OnResolved,
                                 browse);
  if (r != nullptr) browse->resolvers.push_back(r);
}

// Nothing to do on a change of state: EnsureClient asks for the client's state when it needs it.
void OnClient(AvahiClient*, AvahiClientState, void*) {}
void OnGroup(AvahiEntryGroup*, AvahiEntryGroupState, void*) {}

// The port and folded name are kept so that AnnounceRoom can tell a repeated call from a changed
// one.
struct Announcement {
  AvahiEntryGroup* group = nullptr;
  int port = 0;
  std::string name;
};

}  // namespace

struct MdnsDiscovery::Impl {
  std::mutex mu;  // guards the fields below; taken before the poll's lock
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  std::map<std::string, Announcement> rooms;

  // The order matters. Once the thread has stopped no callback can run and no lock is needed; the
  // groups go before the client they belong to, and the client before the poll it runs on.
  ~Impl() {
    if (poll != nullptr) avahi_threaded_poll_stop(poll);
    for (auto& [room, a] : rooms) {
      if (a.group != nullptr) avahi_entry_group_free(a.group);
    }
    if (client != nullptr) avahi_client_free(client);
    if (poll != nullptr) avahi_threaded_poll_free(poll);
  }
};

MdnsDiscovery::MdnsDiscovery(const LANIdentity* identity)
    : id_(identity), impl_(std::make_unique<Impl>()) {}

// Withdraw frees the groups under the poll lock while the thread still runs; Impl's destructor
// then ends the thread and the client.
MdnsDiscovery::~MdnsDiscovery() { Withdraw(); }

// Needed on both paths: AnnounceRoom publishes the fingerprint, and Find uses it to leave this
// machine out of its own results.
base::Result<std::string> MdnsDiscovery::OwnFingerprint() const {
  if (id_ == nullptr || !IsFingerprint(id_->fingerprint)) {
    return base::MakeError("teamchat: нет сертификата прямого соединения");
  }
  return id_->fingerprint;
}

// Under impl_->mu.
base::Result<> MdnsDiscovery::EnsureClient() {
  // On success the client and poll both exist and the thread runs. On failure both are null again,
  // so the next call starts afresh.
  if (impl_->client != nullptr) {
    avahi_threaded_poll_lock(impl_->poll);
    const AvahiClientState state = avahi_client_get_state(impl_->client);
    avahi_threaded_poll_unlock(impl_->poll);
    if (state != AVAHI_CLIENT_FAILURE) return base::Ok();
    // The daemon went away: start over.
    avahi_threaded_poll_stop(impl_->poll);
    for (auto& [room, a] : impl_->rooms) {
      if (a.group != nullptr) avahi_entry_group_free(a.group);
    }
    // The announcements went with the lost client. Their rooms stay unannounced until AnnounceRoom
    // is called for them again.
    impl_->rooms.clear();
    avahi_client_free(impl_->client);
    impl_->client = nullptr;
    avahi_threaded_poll_free(impl_->poll);
    impl_->poll = nullptr;
  }
  impl_->poll = avahi_threaded_poll_new();
  if (impl_->poll == nullptr) return Unavailable("нет памяти");
  int error = 0;
  // With no flags set, this fails at once when no daemon is running instead of waiting for one.
  impl_->client = avahi_client_new(avahi_threaded_poll_get(impl_->poll),
                                   static_cast<AvahiClientFlags>(0), OnClient, nullptr, &error);
  if (impl_->client == nullptr) {
    avahi_threaded_poll_free(impl_->poll);
    impl_->poll = nullptr;
    return Unavailable(avahi_strerror(error));
  }
  if (avahi_threaded_poll_start(impl_->poll) != 0) {
    avahi_client_free(impl_->client);
    impl_->client = nullptr;
    avahi_threaded_poll_free(impl_->poll);
    impl_->poll = nullptr;
    return Unavailable("поток не запущен");
  }
  return base::Ok();
}

base::Result<> MdnsDiscovery::AnnounceRoom(std::string_view room_id, int port,
                                           std::string_view name) {
  QUOREL_ASSIGN_OR_RETURN(std::string fp, OwnFingerprint());
  if (room_id.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) {
    return base::MakeError("teamchat: объявление без комнаты");
  }
  if (port < 1 || port > 65535) {
    return base::MakeError("teamchat: порт объявления {} вне диапазона", port);
  }
  const std::string hash = teamchat::RoomHash(room_id);
  // The folded name is what gets compared and stored, so a call that differs only in spacing
  // counts as unchanged.
  const std::string display = LANDisplayName(name);
  std::lock_guard lock(impl_->mu);
  QUOREL_RETURN_IF_ERROR(EnsureClient());
  // Looked up only after EnsureClient, which may clear the map and would leave an earlier iterator
  // dangling.
  auto it = impl_->rooms.find(std::string(room_id));
  if (it != impl_->rooms.end() && it->second.port == port && it->second.name == display) {
    return base::Ok();  // unchanged: the running announcement stays
  }
  // Avahi keeps a string list newest first and writes it oldest first, so
  // adding in order gives the record's order.
  AvahiStringList* txt = nullptr;
  for (const std::string& s : AnnouncementTXT(fp, hash, port, name)) {
    txt = avahi_string_list_add(txt, s.c_str());
  }
  const std::string instance = InstanceName(fp, hash);
  avahi_threaded_poll_lock(impl_->poll);
  AvahiEntryGroup* group = nullptr;
  int rv = 0;
  if (it != impl_->rooms.end() && it->second.group != nullptr) {
    // The same instance name: the old records go before the new ones come.
    group = it->second.group;
    avahi_entry_group_reset(group);
  } else {
    group = avahi_entry_group_new(impl_->client, OnGroup, nullptr);
  }
  if (group == nullptr) {
    rv = avahi_client_errno(impl_->client);
  } else {
    // All interfaces and both protocols; the null domain and host stand for the daemon's defaults.
    // Nothing is published before the commit below.
    rv = avahi_entry_group_add_service_strlst(
        group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
        instance.c_str(), kServiceType, nullptr, nullptr, static_cast<uint16_t>(port), txt);
    if (rv == 0) rv = avahi_entry_group_commit(group);
  }
  avahi_threaded_poll_unlock(impl_->poll);
  avahi_string_list_free(txt);
  // A failure also drops an announcement that was running before, because its group has already
  // been reset. The room is then no longer listed as active.
  if (rv != 0) {
    if (group != nullptr) {
      avahi_threaded_poll_lock(impl_->poll);
      avahi_entry_group_free(group);
      avahi_threaded_poll_unlock(impl_->poll);
    }
    if (it != impl_->rooms.end()) impl_->rooms.erase(it);
    return base::MakeError("teamchat: объявление комнаты: {}", avahi_strerror(rv));
  }
  impl_->rooms[std::string(room_id)] = Announcement{group, port, display};
  return base::Ok();
}

void MdnsDiscovery::WithdrawRoom(std::string_view room_id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->rooms.find(std::string(room_id));
  if (it == impl_->rooms.end()) return;
  // Freeing the group takes its records off the network. A room that was never announced has
  // already returned above.
  if (it->second.group != nullptr && impl_->poll != nullptr) {
    avahi_threaded_poll_lock(impl_->poll);
    avahi_entry_group_free(it->second.group);
    avahi_threaded_poll_unlock(impl_->poll);
  }
  impl_->rooms.erase(it);
}

void MdnsDiscovery::Withdraw() {
  std::lock_guard lock(impl_->mu);
  // No poll means that no client was made, and then there are no groups to free either.
  if (impl_->poll != nullptr) avahi_threaded_poll_lock(impl_->poll);
  for (auto& [room, a] : impl_->rooms) {
    if (a.group != nullptr) avahi_entry_group_free(a.group);
  }
  if (impl_->poll != nullptr) avahi_threaded_poll_unlock(impl_->poll);
  impl_->rooms.clear();
}

std::vector<std::string> MdnsDiscovery::ActiveRooms() {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [room, a] : impl_->rooms) out.push_back(room);
  return out;
}

base::Result<std::vector<LANPeer>> MdnsDiscovery::Find(const base::Context& ctx,
                                                       std::string_view room_id,
                                                       base::Duration timeout) {
  QUOREL_ASSIGN_OR_RETURN(std::string fp, OwnFingerprint());
  // A zero or negative timeout becomes five seconds.
  if (timeout <= base::Duration::zero()) timeout = std::chrono::seconds(5);
  Browse browse;
  AvahiServiceBrowser* browser = nullptr;
  // Remembered so that the clean-up can tell whether the client was rebuilt during the wait.
  AvahiThreadedPoll* poll = nullptr;
  {
    // The mutex is held only to start the browse. It is released before the wait, so rooms can be
    // announced or withdrawn in the meantime.
    std::lock_guard lock(impl_->mu);
    QUOREL_RETURN_IF_ERROR(EnsureClient());
    poll = impl_->poll;
    browse.client = impl_->client;
    avahi_threaded_poll_lock(poll);
    browser = avahi_service_browser_new(impl_->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                        kServiceType, "local", static_cast<AvahiLookupFlags>(0),
                                        OnBrowse, &browse);
    // Read under the same lock, before another call on the client can change the error.
    const int err = browser == nullptr ? avahi_client_errno(impl_->client) : 0;
    avahi_threaded_poll_unlock(poll);
    if (browser == nullptr) return base::MakeError("teamchat: поиск: {}", avahi_strerror(err));
  }
  // The browse lasts the whole timeout; an ended context stops taking answers.
  (void)ctx.Sleep(timeout);
  {
    std::lock_guard lock(impl_->mu);
    // If another call rebuilt the client meanwhile, freeing the old one also freed its browser and
    // resolvers, and freeing them here would do it twice. Otherwise they must go now, since their
    // callbacks point to the local browse.
    if (impl_->poll == poll) {
      avahi_threaded_poll_lock(poll);
      for (AvahiServiceResolver* r : browse.resolvers) avahi_service_resolver_free(r);
      avahi_service_browser_free(browser);
      avahi_threaded_poll_unlock(poll);
    }
  }
  const std::string hash = teamchat::RoomHash(room_id);
  std::vector<LANPeer> peers;
  // One machine may be resolved several times, say over IPv4 and IPv6. The first entry that parses
  // is kept for each fingerprint, so a peer is listed once.
  std::set<std::string> taken;
  std::lock_guard lock(browse.mu);
  for (const LANEntry& e : browse.entries) {
    auto peer = ParseLANEntry(e, hash, fp);
    if (!peer || !taken.insert(peer->fingerprint).second) continue;
    peers.push_back(std::move(*peer));
  }
  return peers;
}

}  // namespace quorel::lan
