#pragma once
// A real team-chat store with one room shared with a second identity, and
// helpers that add events as they arrive from the relay: signed by their
// author, the body sealed for me (or kept in clear for my own events).

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/teamchat/store.h"
#include "internal/teamchat/testing/identity.h"
#include "internal/teamchat/testing/store_fixture.h"

namespace quorel::teamassist::testing {

class RoomFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    me_ = teamchat::Crypto::New(*store_).value();
    room_id_ = teamchat::NewID().value();
  }

  const std::string& me() const { return me_->UserID(); }
  const std::string& other() const { return peer_.uid(); }

  teamproto::Member MyMember(std::string profile = "Анна") const {
    return teamchat::testing::MemberOf(*me_, room_id_, std::move(profile), "owner");
  }

  // The room with me and the peer as members.
  void MakeRoom(std::string policy = "enabled", std::string name = "Проект",
                bool with_members = true) {
    teamproto::Room room;
    room.id = room_id_;
    room.name = std::move(name);
    room.relay_url = "wss://relay.example/ws";
    room.created_at = 1;
    room.policy.assistant_read = std::move(policy);
    room.policy.assistant_draft = true;
    ASSERT_TRUE(store_->SaveRoom(room).has_value());
    if (!with_members) return;
    ASSERT_TRUE(store_->SaveMember(room_id_, MyMember()).has_value());
    ASSERT_TRUE(store_->SaveMember(room_id_, peer_.AsMember(room_id_, "Борис")).has_value());
  }

  // An event of the peer, sealed for me and signed, stored as a relay copy;
  // `ref` names the event an edit, delete or reaction is about.
  teamproto::RoomEvent FromPeer(int64_t seq, std::string kind, std::string text,
                                std::string ref = "") {
    teamproto::RoomEvent e = Base(seq, std::move(kind), other());
    e.ref_event_id = std::move(ref);
    e.body = std::move(text);
    EXPECT_TRUE(peer_.crypto->Encrypt(e, {MyMember()}).has_value());
    e.body.clear();
    EXPECT_TRUE(peer_.crypto->Sign(e).has_value());
    return e;
  }
  // An event of mine with its body in clear.
  teamproto::RoomEvent Mine(int64_t seq, std::string kind, std::string text,
                            std::string ref = "") {
    teamproto::RoomEvent e = Base(seq, std::move(kind), me());
    e.ref_event_id = std::move(ref);
    e.body = std::move(text);
    EXPECT_TRUE(me_->Sign(e).has_value());
    return e;
  }
  teamproto::RoomEvent Save(teamproto::RoomEvent e) {
    auto r = store_->SaveEvent(e);
    EXPECT_TRUE(r.has_value()) << r.error().What();
    return e;
  }

  teamchat::testing::TestStore store_;
  std::unique_ptr<teamchat::Crypto> me_;
  teamchat::testing::Identity peer_;
  std::string room_id_;

 private:
  teamproto::RoomEvent Base(int64_t seq, std::string kind, const std::string& author) {
    teamproto::RoomEvent e;
    e.id = teamchat::NewID().value();
    e.room_id = room_id_;
    e.seq = seq;
    e.kind = std::move(kind);
    e.author_user_id = author;
    e.created_at = 1700000000000 + seq;
    e.path = "relay";
    return e;
  }
};

}  // namespace quorel::teamassist::testing
