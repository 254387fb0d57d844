// What a peer on the local network sends on a direct connection: the frames
// (read in pieces of any size, never over their limit, and written back to
// the same bytes), the hello, the join request and answer and the data frame
// of an event. What reads writes a text that reads back the same, and
// messages built from the input read back to themselves.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/base/text.h"
#include "internal/lan/frame.h"
#include "internal/lan/hello.h"
#include "internal/lan/join_messages.h"
#include "internal/teamsync/lan_path.h"

namespace {

namespace lan = quorel::lan;
using quorel::fuzz::Check;

// The compared types live in other namespaces, so argument-dependent lookup does not find these
// operators from the templates below; they must stay declared ahead of them. A new field has to be
// added here too: if the encoder drops it, both texts still match and only this comparison can
// show the loss.
bool operator==(const lan::LANHello& a, const lan::LANHello& b) {
  return a.room_hash == b.room_hash && a.user_id == b.user_id &&
         a.identity_pub == b.identity_pub && a.x25519_pub == b.x25519_pub && a.nonce == b.nonce &&
         a.sig == b.sig && a.profile == b.profile && a.bind_sig == b.bind_sig;
}
bool operator==(const lan::LANJoinRequest& a, const lan::LANJoinRequest& b) {
  return a.kind == b.kind && a.room_id == b.room_id && a.profile == b.profile &&
         a.proof == b.proof && a.x25519_sig == b.x25519_sig;
}
// Members compare as a list, so their order and number count as well as their contents.
bool operator==(const lan::LANJoinResponse& a, const lan::LANJoinResponse& b) {
  return a.kind == b.kind && a.members == b.members && a.proof == b.proof && a.error == b.error;
}
bool operator==(const quorel::teamsync::DirectFrame& a, const quorel::teamsync::DirectFrame& b) {
  return a.room_id == b.room_id && a.event == b.event;
}

// Reads back from its text to the same message, which writes the same text.
template <class T, class Encode, class Decode>
void ReadsBack(std::string_view text, Encode encode, Decode decode) {
  auto first = decode(text);
  // Arbitrary bytes may be refused; the round trip is demanded only of what the decoder accepts.
  if (!first) return;
  const std::string once = encode(*first);
  auto second = decode(once);
  Check(second.has_value() && *second == *first);
  // The second text is compared with the first one written, not with the input, which may spell
  // the same message in another way.
  Check(encode(*second) == once);
}

// Unlike ReadsBack, a refusal fails here, so the caller may pass only values that the encoder can
// carry unchanged.
template <class T, class Encode, class Decode>
void BuiltReadsBack(const T& built, Encode encode, Decode decode) {
  auto back = decode(encode(built));
  Check(back.has_value() && *back == built);
}

// Gives the input in pieces whose sizes the input chooses.
class PieceSource final : public lan::ByteSource {
 public:
  PieceSource(std::string_view data, FuzzedDataProvider& sizes) : data_(data), sizes_(sizes) {}
  quorel::base::Result<size_t> ReadSome(char* buf, size_t n) override {
    // While bytes are left and n is not zero this gives at least one byte, so 0 means the end of
    // the data. With n = 4, ten bytes left and a drawn size of 64, it gives 4. Once the provider
    // runs out it draws the minimum, and the rest arrives one byte at a time.
    size_t k = std::min({n, data_.size(), sizes_.ConsumeIntegralInRange<size_t>(1, 64)});
    std::memcpy(buf, data_.data(), k);
    data_.remove_prefix(k);
    return k;
  }
  size_t left() const { return data_.size(); }

 private:
  std::string_view data_;
  FuzzedDataProvider& sizes_;
};

void CheckFrames(std::string_view stream, FuzzedDataProvider& in) {
  // Small limits, 0 included, let even short inputs reach the refusal of a frame that is too long.
  const size_t limit = in.ConsumeBool() ? lan::kMaxHello : in.ConsumeIntegralInRange<size_t>(0, 300);
  PieceSource source(stream, in);
  std::string again;
  for (;;) {
    auto frame = lan::ReadLANFrame(source, limit);
    // Any error ends the loop, since the position in the stream is then unknown. Only the
    // end-of-stream error claims that everything was read, so only it is held against the full
    // length.
    if (!frame) {
      // A clean end only where a frame could begin.
      if (frame.error().Is(lan::kEndOfStream)) Check(again.size() == stream.size());
      break;
    }
    Check(frame->size() <= limit);
    again += lan::EncodeLANFrame(*frame);
    // The frames written so far must equal the start of the input byte for byte, so a payload has
    // just one accepted framing. If `again` outgrows the stream, substr stops at its end and the
    // comparison fails.
    Check(std::string_view(stream).substr(0, again.size()) == again);
  }
}

// Text fields are made valid UTF-8 before they are encoded; keys, proofs and signatures are drawn
// raw, so there any byte value must survive. The 40 limits the bytes drawn, before mending.
std::string Text(FuzzedDataProvider& in) {
  return quorel::base::ToValidUtf8(in.ConsumeRandomLengthString(40));
}

void CheckBuilt(FuzzedDataProvider& in) {
  // The byte fields get any length from nothing up to their maximum, so a length check inside
  // DecodeHello would fail this round trip. The fields draw from the input in the order written;
  // moving one changes what a saved input builds.
  lan::LANHello hello{.room_hash = Text(in), .user_id = Text(in),
                      .identity_pub = in.ConsumeRandomLengthString(40),
                      .x25519_pub = in.ConsumeRandomLengthString(40),
                      .nonce = in.ConsumeRandomLengthString(20),
                      .sig = in.ConsumeRandomLengthString(70), .profile = Text(in),
                      .bind_sig = in.ConsumeRandomLengthString(70)};
  BuiltReadsBack(hello, lan::EncodeHello, lan::DecodeHello);

  lan::LANJoinRequest request{.kind = Text(in), .room_id = Text(in), .profile = Text(in),
                              .proof = in.ConsumeRandomLengthString(40),
                              .x25519_sig = in.ConsumeRandomLengthString(70)};
  BuiltReadsBack(request, lan::EncodeJoinRequest, lan::DecodeJoinRequest);

  lan::LANJoinResponse response{.kind = Text(in), .members = {},
                                .proof = in.ConsumeRandomLengthString(40), .error = Text(in)};
  // Zero is in the range, so an answer without members must also read back equal.
  const size_t members = in.ConsumeIntegralInRange<size_t>(0, 3);
  for (size_t i = 0; i < members; ++i) {
    response.members.push_back({.user_id = Text(in),
                                .identity_pub = in.ConsumeRandomLengthString(40),
                                .x25519_pub = in.ConsumeRandomLengthString(40),
                                .x25519_sig = in.ConsumeRandomLengthString(70),
                                .role = Text(in), .status = Text(in), .profile = Text(in)});
  }
  BuiltReadsBack(response, lan::EncodeJoinResponse, lan::DecodeJoinResponse);

  const std::string payload = in.ConsumeRandomLengthString(300);
  lan::StringSource one(lan::EncodeLANFrame(payload));
  auto frame = lan::ReadLANFrame(one, lan::kMaxHello);
  Check(frame.has_value() && *frame == payload);
  // The one frame is used up, so a second read starts exactly at a frame boundary and must report
  // the end of the stream, not some other error.
  auto end = lan::ReadLANFrame(one, lan::kMaxHello);
  Check(!end.has_value() && end.error().Is(lan::kEndOfStream));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ReadsBack<lan::LANHello>(text, lan::EncodeHello, lan::DecodeHello);
  ReadsBack<lan::LANJoinRequest>(text, lan::EncodeJoinRequest, lan::DecodeJoinRequest);
  ReadsBack<lan::LANJoinResponse>(text, lan::EncodeJoinResponse, lan::DecodeJoinResponse);
  ReadsBack<quorel::teamsync::DirectFrame>(text, quorel::teamsync::EncodeDirectFrame,
                                           quorel::teamsync::DecodeDirectFrame);
  {
    // The same bytes serve as the stream and as the source of its piece sizes. The provider takes
    // integers from the end of the data, so the sizes come from the tail while frames are read
    // from the front. Its own scope keeps these draws from shifting what CheckBuilt gets.
    FuzzedDataProvider sizes(data, size);
    CheckFrames(text, sizes);
  }
  FuzzedDataProvider in(data, size);
  CheckBuilt(in);
  return 0;
}
