// Team-chat records as the relay, a peer on the local network or the stored
// events give them. The input is read as each record: what reads writes a text
// that reads back to the same record and writes the same text again. The same
// bytes also build records field by field, and each must read back from its
// text to exactly itself (the signed bytes of an event are rebuilt from the
// record on both sides).

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/base/text.h"
#include "internal/teamproto/records.h"

namespace {

namespace tp = quorel::teamproto;
using quorel::fuzz::Check;

// T needs FromJson, ToJson and an equality operator. Input that does not read is passed over, as
// most byte strings are no record at all.
template <class T>
void ReadsBack(std::string_view text) {
  auto first = tp::FromJson<T>(text);
  if (!first) return;
  const std::string once = tp::ToJson(*first);
  auto second = tp::FromJson<T>(once);
  Check(second.has_value());
  // Comparing texts alone would miss a field that the writer leaves out, because it would be
  // absent from both; the record comparison catches it.
  Check(*second == *first);
  Check(tp::ToJson(*second) == once);
}

// The writer mends text that is not UTF-8, so built text fields are valid.
class Builder {
 public:
  // Keeps a reference, so the provider must outlive the builder. Each call uses up input, and the
  // order of calls decides which bytes land in which field.
  explicit Builder(FuzzedDataProvider& in) : in_(in) {}

  std::string Text() { return quorel::base::ToValidUtf8(in_.ConsumeRandomLengthString(40)); }
  tp::Bytes Bytes() { return in_.ConsumeRandomLengthString(48); }
  // Absent and present but empty are two different results, and both can come out of here. With
  // the input used up the flag reads false and the value is absent.
  std::optional<tp::Bytes> OptBytes() {
    if (!in_.ConsumeBool()) return std::nullopt;
    return Bytes();
  }
  // Half of the selector values lead to the full 64-bit range, so a reader that passed integers
  // through a double would lose digits and fail. The small range starts at -3 to include negative
  // numbers.
  int64_t Int() {
    switch (in_.ConsumeIntegralInRange(0, 3)) {
      case 0: return 0;
      case 1: return in_.ConsumeIntegralInRange<int64_t>(-3, 1000);
      default: return in_.ConsumeIntegral<int64_t>();
    }
  }
  bool Bool() { return in_.ConsumeBool(); }
  template <class T, class Make>
  std::vector<T> List(Make make) {
    // The count is drawn first, then the items are built in place one after another, so T must be
    // default constructible. An exhausted input gives an empty list, which ends the nesting early.
    std::vector<T> out(in_.ConsumeIntegralInRange<size_t>(0, 3));
    for (T& item : out) item = make();
    return out;
  }

  tp::HeldKey HeldKey() {
    return {.user_id = Text(), .profile = Text(), .fp = Text(), .rejected = Bool(),
            .no_key = Bool()};
  }
  tp::EncryptedConv Conv() {
    tp::EncryptedConv c;
    c.to = Text();
    c.alg = Text();
    c.ep = OptBytes();
    c.n = OptBytes();
    c.ct = OptBytes();
    return c;
  }
  // A field added to the record but not drawn here keeps its default, and its round trip goes
  // untested with any other value.
  tp::RoomEvent Event() {
    tp::RoomEvent e;
    e.id = Text();
    e.room_id = Text();
    e.seq = Int();
    e.kind = Text();
    e.author_user_id = Text();
    e.author_agent_id = Text();
    e.on_behalf_of_user_id = Text();
    e.reply_to = Text();
    e.mentions = List<std::string>([this] { return Text(); });
    e.ref_event_id = Text();
    e.remove = Bool();
    e.outbox_id = Text();
    e.file_id = Text();
    e.file_name = Text();
    e.file_size = Int();
    e.file_mime = Text();
    e.file_chunks = Int();
    e.file_dur_ms = Int();
    e.body = Bytes();
    // Without the flag the field stays as constructed; with it a list is assigned that may itself
    // be empty, so both ways of having no payloads are tried.
    if (Bool()) e.payloads = List<tp::EncryptedConv>([this] { return Conv(); });
    e.sig = OptBytes();
    e.created_at = Int();
    e.status = Text();
    e.path = Text();
    e.key_state = Text();
    e.held_keys = List<tp::HeldKey>([this] { return HeldKey(); });
    e.skipped_keys = List<tp::HeldKey>([this] { return HeldKey(); });
    return e;
  }
  tp::RoomPolicy Policy() {
    return {.assistant_read = Text(), .assistant_draft = Bool(), .assistant_auto_send = Bool(),
            .retention = Text()};
  }
  tp::Member Member() {
    return {.user_id = Text(), .identity_pub = Bytes(), .x25519_pub = Bytes(),
            .x25519_sig = Bytes(), .role = Text(), .status = Text(), .profile = Text()};
  }
  tp::Room Room() {
    tp::Room r;
    r.id = Text();
    r.name = Text();
    r.relay_url = Text();
    r.created_at = Int();
    r.policy = Policy();
    if (Bool()) r.members = List<tp::Member>([this] { return Member(); });
    r.last_seq = Int();
    return r;
  }
  // Nesting stays bounded: three events with three payloads and six held keys each make at most 9
  // payloads and 18 held keys in one message.
  tp::ClientMsg Client() {
    tp::ClientMsg m;
    m.type = Text();
    m.room_id = Text();
    m.user_id = Text();
    m.nonce = Bytes();
    m.sig = Bytes();
    m.identity_pub = Bytes();
    m.x25519_pub = Bytes();
    m.key_sig = Bytes();
    m.proto = Int();
    m.profile = Text();
    m.since_seq = Int();
    m.last_read_seq = Int();
    m.events = List<tp::RoomEvent>([this] { return Event(); });
    m.status = Text();
    m.name = Text();
    m.policy = Policy();
    m.invite_secret = Text();
    m.target_user_id = Text();
    return m;
  }
  tp::ServerMsg Server() {
    tp::ServerMsg m;
    m.type = Text();
    m.room_id = Text();
    m.error = Text();
    m.seq = Int();
    m.event_id = Text();
    // The single event and the list are drawn independently, so a message may carry both, either
    // or neither, whatever its type says.
    if (Bool()) m.event = Event();
    m.events = List<tp::RoomEvent>([this] { return Event(); });
    m.user_id = Text();
    m.status = Text();
    m.invite = Text();
    if (Bool()) m.room = Room();
    m.members = List<tp::Member>([this] { return Member(); });
    m.presence = List<tp::Presence>([this] { return tp::Presence{Text(), Text()}; });
    // Braces evaluate their items from left to right, which keeps the order of draws fixed;
    // arguments of an ordinary function call would give no such promise.
    m.watermarks = List<tp::Watermark>([this] { return tp::Watermark{Text(), Int(), Int()}; });
    return m;
  }

 private:
  FuzzedDataProvider& in_;
};

// Nothing is skipped here: FromJson must accept whatever ToJson wrote, including negative numbers,
// empty ids and unknown kinds. A reader that began to check such values would fail this harness.
template <class T>
void BuiltReadsBack(const T& built) {
  const std::string text = tp::ToJson(built);
  auto back = tp::FromJson<T>(text);
  Check(back.has_value());
  Check(*back == built);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ReadsBack<tp::RoomEvent>(text);
  ReadsBack<tp::Room>(text);
  ReadsBack<tp::Member>(text);
  ReadsBack<tp::ClientMsg>(text);
  ReadsBack<tp::ServerMsg>(text);
  ReadsBack<tp::EncryptedConv>(text);
  ReadsBack<tp::Watermark>(text);
  // Held keys are read as a bare list at the top level, besides their place inside an event.
  ReadsBack<std::vector<tp::HeldKey>>(text);

  FuzzedDataProvider in(data, size);
  Builder build(in);
  // One message is built per run. The selector is the last input byte modulo 4, so a final byte of
  // 6 gives 2 and builds a client message; an empty input gives 0 and builds an event.
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: BuiltReadsBack(build.Event()); break;
    case 1: BuiltReadsBack(build.Room()); break;
    case 2: BuiltReadsBack(build.Client()); break;
    default: BuiltReadsBack(build.Server()); break;
  }
  return 0;
}
