/*
 * Checks how the store turns saved members into trust. SaveMember leaves a pin for a member,
 * SetPinAccepted records the user's decision on it, and KeyStateOf, Recipients and CheckMemberKeys
 * read the outcome back. The tests assert by position, so the order in which members are saved
 * matters, and the own member goes first where it is needed. The last test leaves trust aside and
 * lets several threads write to and read from one store.
 */
#include <atomic>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/teamchat/store.h"
#include "internal/teamchat/testing/identity.h"
#include "internal/teamchat/testing/store_fixture.h"

namespace quorel::teamchat {
namespace {

using teamchat::testing::Identity;
using teamchat::testing::TestStore;

TEST(PinsTest, FirstSightPinsAndDecisions) {
  TestStore s;
  Identity bob, eve;
  const std::string me = s->MyUserID();
  Member own;
  own.user_id = me;
  // The first 32 bytes of the identity key are skipped; the rest is the public part that a member
  // record carries.
  own.identity_pub = s->GetOrCreateKeys().value().identity.substr(32);
  ASSERT_TRUE(s->SaveMember("r", own).has_value());
  ASSERT_TRUE(s->SaveMember("r", bob.AsMember("r", "Bob")).has_value());

  auto pins = s->Pins("r").value();
  ASSERT_EQ(pins.size(), 2u);
  // The own key waits for no decision: saving it is enough to accept it, with "self" as the
  // source.
  EXPECT_EQ(pins[0].accepted_source, "self");
  EXPECT_TRUE(pins[0].accepted);
  // For a genuine identity the pin's fingerprint equals the user id. AlertsTable builds its own-fp
  // and other-fp labels on that.
  EXPECT_EQ(pins[1].fp, bob.uid());
  EXPECT_FALSE(pins[1].accepted);
  // The own id answers "self" even with an empty key.
  EXPECT_EQ(s->KeyStateOf("r", me, "").value(), "self");
  EXPECT_EQ(s->KeyStateOf("r", bob.uid(), bob.crypto->IdentityPub()).value(), "pending");
  // Eve's key under Bob's id differs from the key pinned for Bob, hence "changed". A key of the
  // wrong length, as in the next check, gives the same state and not an error.
  EXPECT_EQ(s->KeyStateOf("r", bob.uid(), eve.crypto->IdentityPub()).value(), "changed");
  EXPECT_EQ(s->KeyStateOf("r", bob.uid(), "short").value(), "changed");
  // Eve was never saved, so there is no pin to differ from and her own key is merely "pending".
  EXPECT_EQ(s->KeyStateOf("r", eve.uid(), eve.crypto->IdentityPub()).value(), "pending");

  // Same key and an empty name keeps the stored name.
  Member nameless = bob.AsMember("r");
  ASSERT_TRUE(s->SaveMember("r", nameless).has_value());
  EXPECT_EQ(s->PinFor("r", bob.uid()).value()->profile, "Bob");

  ASSERT_TRUE(s->SetPinAccepted("r", bob.uid(), true).has_value());
  EXPECT_EQ(s->KeyStateOf("r", bob.uid(), bob.crypto->IdentityPub()).value(), "accepted");
  // Passing false is a refusal, not a return to "pending": it clears accepted, sets rejected and
  // still counts as a human decision.
  ASSERT_TRUE(s->SetPinAccepted("r", bob.uid(), false).has_value());
  auto pin = s->PinFor("r", bob.uid()).value();
  EXPECT_FALSE(pin->accepted);
  EXPECT_TRUE(pin->rejected);
  EXPECT_EQ(pin->accepted_source, "human");
  // A decision does not create a pin: Eve has none, so accepting her fails with kNotFound.
  EXPECT_TRUE(s->SetPinAccepted("r", eve.uid(), true).error().Is(base::kNotFound));
  EXPECT_EQ(s->KeyStates("r").value().at(bob.uid()), "rejected");
}

// Seven members are saved, and each of the six others lands in exactly one list: one trusted, one
// held, four skipped. The own member counts in members but appears in none of the three.
TEST(PinsTest, RecipientsTable) {
  TestStore s;
  Identity accepted, pending, rejected, short_key, no_x, bad_x;
  const std::string me = s->MyUserID();
  Member own;
  own.user_id = me;
  own.identity_pub = s->GetOrCreateKeys().value().identity.substr(32);
  ASSERT_TRUE(s->SaveMember("r", own).has_value());
  for (Identity* id : {&accepted, &pending, &rejected}) {
    ASSERT_TRUE(s->SaveMember("r", id->AsMember("r")).has_value());
  }
  Member shorty = short_key.AsMember("r");
  // One byte short of a 32-byte key. Nobody decides on this pin, yet it is reported as no_key and
  // not as held.
  shorty.identity_pub.resize(31);
  ASSERT_TRUE(s->SaveMember("r", shorty).has_value());
  Member unsigned_x = no_x.AsMember("r");
  unsigned_x.x25519_sig.clear();
  ASSERT_TRUE(s->SaveMember("r", unsigned_x).has_value());
  Member zero_x = bad_x.AsMember("r");
  zero_x.x25519_pub.assign(32, '\0');  // verified by the hello, yet unusable
  // The signature is still the one AsMember made, while the key beside it was overwritten; the
  // proof is therefore stated by the kVerified argument.
  ASSERT_TRUE(s->SaveMember("r", zero_x, X25519Proof::kVerified).has_value());
  // no_x and bad_x are accepted on purpose, so that only their unusable keys can keep them out of
  // the trusted list.
  for (Identity* id : {&accepted, &no_x, &bad_x}) {
    ASSERT_TRUE(s->SetPinAccepted("r", id->uid(), true).has_value());
  }
  ASSERT_TRUE(s->SetPinAccepted("r", rejected.uid(), false).has_value());

  auto rc = s->Recipients("r").value();
  EXPECT_EQ(rc.members.size(), 7u);
  ASSERT_EQ(rc.trusted.size(), 1u);
  EXPECT_EQ(rc.trusted[0].user_id, accepted.uid());
  ASSERT_EQ(rc.held.size(), 1u);
  EXPECT_EQ(rc.held[0].user_id, pending.uid());
  EXPECT_EQ(rc.held[0].fp, pending.uid());
  std::vector<std::string> skipped;
  // Each entry is flattened to its id plus its flags, so that one matcher checks order and both
  // flags: the rejected member must not also carry no_key, nor the others rejected.
  for (const HeldKey& k : rc.skipped) {
    skipped.push_back(k.user_id + (k.rejected ? ":rejected" : "") + (k.no_key ? ":no_key" : ""));
  }
  EXPECT_THAT(skipped,
              ::testing::ElementsAre(rejected.uid() + ":rejected", short_key.uid() + ":no_key",
                                     no_x.uid() + ":no_key", bad_x.uid() + ":no_key"));
  // A sealing for the trusted list works: no bad key slipped in.
  RoomEvent e;
  e.room_id = "r";
  e.body = "x";
  auto me_crypto = Crypto::New(*s).value();
  EXPECT_TRUE(me_crypto->Encrypt(e, rc.trusted).has_value());
}

TEST(PinsTest, AlertsTable) {
  TestStore s;
  Identity bob, carol, impostor, mallory;
  ASSERT_TRUE(s->SaveMember("r", bob.AsMember("r", "Bob")).has_value());
  ASSERT_TRUE(s->SetPinAccepted("r", bob.uid(), true).has_value());
  ASSERT_TRUE(s->SaveMember("r", carol.AsMember("r", "Carol")).has_value());
  ASSERT_TRUE(s->SaveMember("r", impostor.AsMember("r", "Bob")).has_value());

  Member forged_sig = bob.AsMember("r", "Bob");
  // One flipped bit is enough to break the signature over the X25519 key.
  forged_sig.x25519_sig[0] ^= 1;
  // The alert below must still say "Bob": the name comes from the pin, not from the forged record.
  forged_sig.profile = "Боб настоящий";
  Member foreign_key = mallory.AsMember("r", "Carol");
  // Mallory's key now stands under Carol's id, so fingerprint and user id differ, which shows up
  // as "other-fp".
  foreign_key.user_id = carol.uid();
  // In list order these entries give 0, 1, 2, 1, 1 and 1 alerts, six in all. Accepted Bob is
  // silent, while the impostor is both pending and an impersonation, since his name is that of an
  // accepted member.
  std::vector<Member> list = {bob.AsMember("r", "Bob"),
                              carol.AsMember("r", "Carol"),
                              impostor.AsMember("r", "Bob"),
                              forged_sig,
                              foreign_key,
                              mallory.AsMember("r", "Mal")};
  std::vector<std::string> got;
  const std::vector<KeyAlert> alerts = s->CheckMemberKeys("r", list).value();
  for (const KeyAlert& a : alerts) {
    got.push_back(a.kind + ":" + a.profile + ":" + (a.user_id == a.fp ? "own-fp" : "other-fp"));
  }
  // What only the relay can have made up (an X25519 key its owner did not
  // sign, an identity key that is not the user id's) is a forgery under the
  // name the user knows, never a key to decide about.
  EXPECT_THAT(got, ::testing::ElementsAre("key_pending:Carol:own-fp", "key_pending:Bob:own-fp",
                                          "key_impersonation:Bob:own-fp", "key_forged:Bob:own-fp",
                                          "key_forged:Carol:other-fp", "key_changed:Mal:own-fp"));

  EXPECT_EQ(s->KeyAlertFor("r", bob.uid(), bob.crypto->IdentityPub()).value(), std::nullopt);
  // KeyAlertFor returns a single alert, and for the impostor impersonation takes precedence over
  // pending.
  EXPECT_EQ(s->KeyAlertFor("r", impostor.uid(), impostor.crypto->IdentityPub()).value()->kind,
            "key_impersonation");
  EXPECT_EQ(s->KeyAlertFor("r", carol.uid(), carol.crypto->IdentityPub()).value()->kind,
            "key_pending");
  // The same pairing of Carol's id with Mallory's key is key_forged in the member list above, but
  // key_changed when asked about alone.
  EXPECT_EQ(s->KeyAlertFor("r", carol.uid(), mallory.crypto->IdentityPub()).value()->kind,
            "key_changed");
  EXPECT_EQ(s->KeyAlertFor("r", "nobody", mallory.crypto->IdentityPub()).value()->kind,
            "key_changed");
  EXPECT_EQ(s->KeyAlertFor("r", carol.uid(), "short").value(), std::nullopt);
}

TEST(StoreConcurrencyTest, ParallelCallersShareOneStore) {
  TestStore s;
  Identity bob;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it. Threads only count failures;
    // the assertions run after the join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (s->MyUserID().empty()) ++failures;
        if (!s->SaveMembers("r", {bob.AsMember("r", "Bob")})) ++failures;
        RoomEvent e;
        // Ids run from t0-0 to t3-19, so all 80 events are distinct and none can replace another.
        e.id = fmt::format("t{}-{}", t, i);
        e.room_id = "r";
        if (!s->SaveEvent(e)) ++failures;
        if (!s->Messages("r", 0, 50)) ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto all = s->Messages("r", 0, 1000).value();
  EXPECT_EQ(all.size(), 80u);
  std::set<int64_t> seqs;
  for (const RoomEvent& e : all) seqs.insert(e.seq);
  // As many distinct numbers as events: no two parallel saves were given the same seq.
  EXPECT_EQ(seqs.size(), 80u);
}

}  // namespace
}  // namespace quorel::teamchat
