/*
 * Sends files from one chat peer to another through a test relay and checks what arrives, what is
 * refused and what is left behind. Alice announces a file, hands over its chunks and finishes; a
 * sync of both peers carries the file event to Bob, who prepares a download and reads it piece by
 * piece under a token. Fault rules on the relay stall, cut, damage or refuse transfers, and a fake
 * clock ages stagings and prepared downloads. The process-wide upload registry and $TMPDIR are
 * shared state, so tests wait on the registry before they act on a running upload and look into
 * the folder for leftovers. One test checks the blob format with Node's crypto, another kills a
 * child process in the middle of an upload.
 */
#include "internal/teamsync/file_transfer.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/base/process.h"
#include "internal/base/testing/fake_clock.h"
#include "internal/base/testing/log_capture.h"
#include "internal/base/testing/scoped_env_var.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/lan/testing/lan_side.h"
#include "internal/relay/client.h"
#include "internal/relay/file_blocks.h"
#include "internal/relay/testing/test_relay.h"
#include "internal/secrets/key_source.h"
#include "internal/secrets/secret_box.h"
#include "internal/teamchat/crypto_file.h"
#include "internal/teamchat/testing/recording_signals.h"
#include "internal/teamchat/testing/store_fixture.h"
#include "internal/teamproto/file_limits.h"
#include "internal/teamsync/file_bindings.h"
#include "internal/teamsync/testing/peers.h"

namespace quorel::teamsync {
namespace {

using namespace std::chrono_literals;
using base::testing::ScopedEnvVar;
using base::testing::TempDir;
using nlohmann::json;
using testing::Eventually;
using ::testing::HasSubstr;
using testing::Peer;

// Both the chunk size of the staging helper and the size of a plain block in the blob, so sizes
// around it test the block edges.
constexpr int64_t kMiB = 1024 * 1024;

// Repeatable bytes whose 1 MiB blocks differ, so swapped or repeated blocks would show. The term i
// * 131 alone repeats every 256 bytes; i / 977 shifts it. With seed 7, block 0 starts with 7 and
// block 1 with 56, because 1048576 / 977 is 1073 and 1073 & 0xff is 49.
std::string Pattern(size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977 + seed) & 0xff);
  return s;
}

// Names in a folder (the temporary folder must stay empty: every temporary
// file of the transfers is unnamed).
std::vector<std::string> Entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  // Not recursive, and it throws when the folder is missing, which is why TearDown asks for its
  // existence first.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

std::string Upper(std::string s) {
  // The cast to unsigned char is needed: toupper is undefined for a negative char other than EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The status travels as a payload of the error. An error without one gives 0, which equals none of
// the expected statuses, so the comparison fails instead of following a null pointer.
int StatusOf(const base::Error& e) {
  const auto* s = e.Payload<FileErrorStatus>();
  return s != nullptr ? s->status : 0;
}

// Alice and Bob in a relay room, each with bindings of their own on a fake
// clock, and an empty temporary folder of the test's own as $TMPDIR.
class FileTransferTest : public ::testing::Test {
 protected:
  // The order matters: the room is made on the running relay, and the options get their signals
  // and clock before the two bindings are built from them. When the relay does not start, the
  // fatal failure here makes gtest skip the test body but still run TearDown.
  void SetUp() override {
    auto relay = relay::testing::TestRelay::Start();
    ASSERT_TRUE(relay) << relay.error().What();
    relay_ = std::move(*relay);
    room_ = testing::MakeSharedRoom(*relay_, alice_, bob_);
    options_.transfer.signals = &signals_;
    options_.clock = &clock_;
    alice_files_ = std::make_unique<FileBindings>(options_);
    bob_files_ = std::make_unique<FileBindings>(options_);
  }

  // The bindings go first, so that stagings and prepared downloads they still own are released
  // before the folder is checked. A file that shows up here had a name on disk.
  void TearDown() override {
    alice_files_.reset();
    bob_files_.reset();
    if (std::filesystem::exists(tmp_.path())) {
      EXPECT_THAT(Entries(tmp_.path()), ::testing::IsEmpty());
    }
  }

  // A pointer, because the bindings take a store that may be null when the chat is not active.
  teamchat::Store* alice() { return &*alice_.store; }
  teamchat::Store* bob() { return &*bob_.store; }

  // Announces and stages `data` in chunks of 1 MiB (one empty chunk for an
  // empty file); the file id.
  std::string Stage(const std::string& data, const std::string& name = "plan.bin") {
    auto init = alice_files_->Init(alice(), room_.id, name, "application/x-test", data.size());
    EXPECT_TRUE(init) << init.error().What();
    // A function with a return value cannot use ASSERT macros, so the failure is recorded above
    // and an empty id is returned.
    if (!init) return "";
    const std::string id = (*init)["file_id"];
    size_t at = 0;
    // The body runs at least once, so an empty file still sends its one empty chunk. For 3 MiB +
    // 17 bytes the pieces are 1 MiB three times and then 17 bytes. The offset advances even after
    // a refused chunk, so the loop ends in any case.
    do {
      const size_t n = std::min<size_t>(kMiB, data.size() - at);
      auto got = alice_files_->Chunk(alice(), room_.id, id,
                                     base::EncodeBase64(std::string_view(data).substr(at, n)));
      EXPECT_TRUE(got) << got.error().What();
      at += n;
    } while (at < data.size());
    return id;
  }

  // Alice's outbox reaches the relay, Bob's store receives it.
  void Deliver() {
    // Alice has to sync first: her round puts the queued event on the relay, and only then can
    // Bob's round find it. A failed ASSERT leaves this helper only, not the calling test.
    ASSERT_TRUE(alice_.svc->SyncRoom(ctx_, "relay", room_));
    ASSERT_TRUE(bob_.svc->SyncRoom(ctx_, "relay", room_));
  }

  // Everything Bob reads back, 1 MiB at a time; the token is dropped.
  base::Result<std::string> Fetch(FileBindings& files, teamchat::Store* store,
                                  const std::string& id) {
    // A refused prepare returns its error right here; no token exists yet, so there is nothing to
    // drop.
    QUOREL_ASSIGN_OR_RETURN(json prep, files.DownloadPrep(store, room_.id, id));
    const std::string token = prep["token"];
    std::string out;
    for (;;) {
      // The bytes collected so far are the next offset, so the pieces join without gap or overlap
      // whatever length each one has.
      auto piece = files.Read(token, static_cast<int64_t>(out.size()), kMiB);
      if (!piece) {
        // Dropped on the error path as well; otherwise the prepared file would stay open and count
        // in PreparedCount.
        files.Drop(token);
        return std::unexpected(piece.error());
      }
      out += base::DecodeBase64((*piece)["data"].get<std::string>()).value();
      // The end is taken from the flag and not from the size, so an empty file ends after one read
      // with no data.
      if ((*piece)["eof"].get<bool>()) break;
    }
    files.Drop(token);
    EXPECT_EQ(static_cast<int64_t>(out.size()), prep["size"].get<int64_t>());
    return out;
  }

  // The tests pass an empty array to return to a relay without faults.
  void Faults(const json& rules) { ASSERT_TRUE(relay_->SetFaults(rules)); }

  // A relay upload that failed or gave up has removed its blob (its last
  // request) and left the registry.
  bool UploadEnded(const std::string& id) {
    // The log holds requests for other files too, so a DELETE counts only when its path ends with
    // this id. The lookups use value() with a default because a missing key in a const json object
    // is undefined behaviour with operator[].
    bool deleted = false;
    const json log = relay_->Log().value();
    for (const json& e : log) {
      deleted = deleted || (e.value("http", "") == "DELETE" && e.value("path", "").ends_with(id));
    }
    return deleted && !FileUploads().UploadRunning(id);
  }

  // The blob as stored on the relay.
  std::string Blob(const std::string& id) {
    // Returns the sealed bytes, not the plain file. This is an ordinary GET, so a fault rule for
    // GET would hit it too; tests that need the true blob call it while no such rule is set.
    auto body = relay::DownloadRelayBlob(ctx_, relay_->http_base(), room_.id, id, *alice_.crypto);
    EXPECT_TRUE(body) << body.error().What();
    return body ? (*body)->ReadAll(ctx_).value() : "";
  }

  // Declared before tmp_ and tmpdir_, so it is made while $TMPDIR still has its outer value and
  // stays out of the watched folder.
  TempDir child_home_;
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<relay::testing::TestRelay> relay_;
  Peer alice_{"Alice"};
  Peer bob_{"Bob"};
  // Made after the stores, so that only the transfers could put files here.
  TempDir tmp_;
  // Has to follow tmp_, whose path it reads. Members are destroyed in reverse order, so this one
  // goes before the folder does.
  ScopedEnvVar tmpdir_{"TMPDIR", tmp_.path().string()};
  teamproto::Room room_;
  // The clock and the signals are reached by pointer through options_. They stand before the
  // bindings, so they are destroyed after them.
  base::testing::FakeClock clock_;
  teamchat::testing::RecordingSignals signals_;
  FileBindings::Options options_;
  std::unique_ptr<FileBindings> alice_files_;
  std::unique_ptr<FileBindings> bob_files_;
};

TEST_F(FileTransferTest, FilesComeBackByteIdentical) {
  // No block content at all, exactly one full block, a second block of a single byte, and three
  // full blocks with a short fourth.
  for (const int64_t size : {int64_t{0}, kMiB, kMiB + 1, 3 * kMiB + 17}) {
    SCOPED_TRACE(size);
    const std::string data = Pattern(size, static_cast<unsigned>(size));
    const std::string id = Stage(data);
    auto done = alice_files_->Finish(alice(), room_.id, id);
    ASSERT_TRUE(done) << done.error().What();
    EXPECT_EQ(*done, (json{{"file_id", id}, {"status", "queued"}}));
    // A queued upload reports 0 uploaded bytes, not the full size; the state is what tells that it
    // is done.
    EXPECT_EQ(alice_files_->Status(alice(), room_.id, id).value(),
              (json{{"state", "queued"}, {"uploaded_bytes", 0}, {"total_bytes", size}}));
    // Each sealed block carries a 16-byte GCM tag. For 1 MiB + 1 byte that is two blocks, so the
    // blob has 1048577 + 32 = 1048609 bytes.
    EXPECT_EQ(static_cast<int64_t>(Blob(id).size()), size + 16 * teamchat::FileBlocks(size));
    Deliver();
    auto got = Fetch(*bob_files_, bob(), id);
    ASSERT_TRUE(got) << got.error().What();
    // Compared as a bool on purpose: EXPECT_EQ would print megabytes of binary data on a mismatch.
    EXPECT_TRUE(*got == data) << "sizes " << got->size() << " " << data.size();
  }
  // At least one wake for each of the four files sent.
  EXPECT_GE(signals_.wakes, 4);
  EXPECT_THAT(signals_.published, ::testing::Contains(room_.id + ":message"));
  EXPECT_EQ(bob_files_->PreparedCount(), 0u);
  EXPECT_EQ(alice_files_->StagedCount(), 0u);
}

// The largest size allowed, which makes 100 staged chunks on the way in and at least 100 reads on
// the way out.
TEST_F(FileTransferTest, HundredMiBComesBackByteIdentical) {
  const std::string data = Pattern(teamproto::kMaxFileSize, 3);
  const std::string id = Stage(data, "big.bin");
  ASSERT_TRUE(alice_files_->Finish(alice(), room_.id, id));
  Deliver();
  auto got = Fetch(*bob_files_, bob(), id);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_TRUE(*got == data) << "sizes " << got->size() << " " << data.size();
}

// The relay stores nothing while stalled, so the upload runs until cancelled.
TEST_F(FileTransferTest, CancelMidUploadAnswers499) {
  // Set before the staging, because the first chunk already starts the PUT that has to stall.
  Faults({{{"on", "PUT"}, {"action", "stall"}}});
  const std::string id = Stage(Pattern(2 * kMiB));
  // Started by the first chunk, on a thread of its own.
  EXPECT_TRUE(Eventually([&] { return FileUploads().UploadRunning(id); }));
  // Finish blocks while the relay stalls, so it runs on its own thread and leaves this one free to
  // cancel.
  auto finish =
      std::async(std::launch::async, [&] { return alice_files_->Finish(alice(), room_.id, id); });
  // The count falls to 0 once the finish has taken the staging over. Cancelling earlier could meet
  // a mere staging instead of the waiting finish.
  ASSERT_TRUE(Eventually([&] { return alice_files_->StagedCount() == 0; }));
  // The plain staged bytes have no name anywhere while the upload runs.
  EXPECT_THAT(Entries(tmp_.path()), ::testing::IsEmpty());
  auto cancelled = alice_files_->Cancel(alice(), room_.id, id);
  ASSERT_TRUE(cancelled) << cancelled.error().What();
  EXPECT_EQ(*cancelled, (json{{"ok", "true"}}));
  // Waits for the finish to return, so the checks below see the state after both calls.
  auto done = finish.get();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().What(), "upload отменён");
  EXPECT_EQ(StatusOf(done.error()), 499);
  EXPECT_FALSE(FileUploads().UploadRunning(id));
  // The cancel has deleted the record as well, so the status knows no such upload rather than
  // reporting a cancelled one.
  auto status = alice_files_->Status(alice(), room_.id, id);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().What(), "upload не найден");
  EXPECT_TRUE((*relay_->State())["blocks"].empty());
}

TEST_F(FileTransferTest, DamagedBlobsReleaseNoByte) {
  // The damage is done after delivery, so Bob holds a correct event and only the blob is wrong.
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> damage;
  };
  const std::vector<Case> cases = {
      {"flipped",
       [&](const std::string&) {
         Faults({{{"on", "GET"}, {"action", "flip"}}});
       }},
      {"truncated",
       [&](const std::string&) {
         Faults({{{"on", "GET"}, {"action", "truncate"}}});
       }},
      {"last block cut",
       [&](const std::string&) {
         // The first sealed block is 1048576 + 16 bytes and arrives whole, followed by just 10 of
         // the 116 bytes of the second. One block thus decrypts correctly, and still nothing of
         // the file may be released.
         Faults({{{"on", "GET"}, {"action", "truncate"}, {"bytes", kMiB + 16 + 10}}});
       }},
      {"appended",
       [&](const std::string& id) {
         // Both blocks stay intact and only a byte follows them, so decrypting the expected blocks
         // is not enough to notice it.
         std::string blob = Blob(id) + "x";
         // The old blob has to go before the new one is sent, since the relay refuses a PUT for a
         // blob it already holds.
         ASSERT_TRUE(
             relay::DeleteRelayBlob(ctx_, relay_->http_base(), room_.id, id, *alice_.crypto));
         auto put = relay::UploadRelayBlob(
             ctx_, relay_->http_base(), room_.id, id,
             [&](relay::BlockSink& sink) { return sink.Write(blob); }, *alice_.crypto);
         // An ASSERT in a lambda leaves the lambda only; the case would continue with the
         // download.
         ASSERT_EQ(put.value(), 201);
       }},
      {"missing",
       [&](const std::string&) {
         Faults({{{"on", "GET"}, {"action", "status"}, {"status", 404}}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two blocks, one full and one of 100 bytes, so that a cut can fall inside the second.
    const std::string id = Stage(Pattern(kMiB + 100, 9));
    ASSERT_TRUE(alice_files_->Finish(alice(), room_.id, id));
    Deliver();
    c.damage(id);
    auto got = bob_files_->DownloadPrep(bob(), room_.id, id);
    ASSERT_FALSE(got);
    // A blob that cannot be fetched and one that fails its checks share status 502 and differ only
    // in the text.
    EXPECT_EQ(got.error().What(),
              std::string(c.name) == "missing" ? "файл недоступен на relay" : "файл повреждён");
    EXPECT_EQ(StatusOf(got.error()), 502);
    EXPECT_EQ(bob_files_->PreparedCount(), 0u);
    EXPECT_THAT(Entries(tmp_.path()), ::testing::IsEmpty());
    // Lifts the rule, because the next case may read the true blob through Blob before it does its
    // damage.
    Faults(json::array());
  }
}

// A later copy of the file event (the highest seq counts) that does not fit
// the blob: nothing is released.
TEST_F(FileTransferTest, EventsThatDoNotFitTheBlobReleaseNoByte) {
  const std::string id = Stage(Pattern(3 * kMiB, 4));
  ASSERT_TRUE(alice_files_->Finish(alice(), room_.id, id));
  Deliver();
  const teamproto::RoomEvent stored = bob()->EventByFileID(room_.id, id).value();
  const teamchat::FileBody body = teamchat::ParseFileBody(stored.body).value();
  // Each change edits a copy of the event Bob received; the blob on the relay stays correct
  // throughout.
  struct Case {
    const char* name;
    std::function<void(teamproto::RoomEvent&)> change;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"upper-case digest",
       [&](teamproto::RoomEvent& e) {
         // The same digest value in capital letters: hex digits in another case do not count as a
         // match.
         e.body = teamchat::FileBodyJSON(body.key, Upper(body.sha256)).value();
       },
       502, "файл повреждён"},
      {"other digest",
       [&](teamproto::RoomEvent& e) {
         // Well formed as a digest, 64 hex digits, so only the comparison with the decrypted bytes
         // can reject it.
         e.body = teamchat::FileBodyJSON(body.key, std::string(64, 'a')).value();
       },
       502, "файл повреждён"},
      {"size one byte short", [](teamproto::RoomEvent& e) { e.file_size -= 1; }, 502,
       "файл повреждён"},
      {"size one block short",
       [](teamproto::RoomEvent& e) {
         // Size and chunk count agree with each other here, 2 MiB in 2 chunks. What gives the
         // event away is the third block in the blob.
         e.file_size -= kMiB;
         e.file_chunks -= 1;
       },
       502, "файл повреждён"},
      {"chunks not matching the size", [](teamproto::RoomEvent& e) { e.file_chunks += 1; }, 502,
       "файл повреждён"},
      {"over 100 chunks",
       [](teamproto::RoomEvent& e) {
         // 101 chunks fit 101 MiB exactly, so the event is consistent in itself and it is the
         // limit of 100 that is passed.
         e.file_chunks = 101;
         e.file_size = 101 * kMiB;
       },
       502, "файл повреждён"},
      {"no body", [](teamproto::RoomEvent& e) { e.body.clear(); }, 422, "нет ключа для файла"},
  };
  // Starts above the seq of the delivered event and grows with each case, so the event just saved
  // is the one that counts.
  int64_t seq = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    teamproto::RoomEvent e = stored;
    // A new id makes this a further event beside the stored one, not the same event again.
    e.id = teamchat::NewID().value();
    e.seq = ++seq;
    c.change(e);
    ASSERT_TRUE(bob()->SaveEvent(e));
    auto got = bob_files_->DownloadPrep(bob(), room_.id, id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), c.error);
    EXPECT_EQ(StatusOf(got.error()), c.status);
    EXPECT_EQ(bob_files_->PreparedCount(), 0u);
  }
  // The unchanged event again, as the newest: the file opens.
  teamproto::RoomEvent e = stored;
  e.id = teamchat::NewID().value();
  e.seq = ++seq;
  ASSERT_TRUE(bob()->SaveEvent(e));
  auto got = Fetch(*bob_files_, bob(), id);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_TRUE(*got == Pattern(3 * kMiB, 4));
}

TEST_F(FileTransferTest, StalledDownloadFailsAfterTheStallTimeout) {
  options_.transfer.blocks.stall_timeout = 300ms;  // stands for the 30 s
  // Only Bob's side needs the short timeout; the file is sent through alice_files_ before the
  // fault is set.
  FileBindings quick(options_);
  const std::string id = Stage(Pattern(5000));
  ASSERT_TRUE(alice_files_->Finish(alice(), room_.id, id));
  Deliver();
  // The answer begins and then goes silent after 10 bytes, fewer than one 16-byte tag. Only the
  // wait for more data can end this download.
  Faults({{{"on", "GET"}, {"action", "stall"}, {"bytes", 10}}});
  auto got = quick.DownloadPrep(bob(), room_.id, id);
  ASSERT_FALSE(got);
  // A stall gets the same text as a damaged blob; the caller cannot tell the two apart by it.
  EXPECT_EQ(got.error().What(), "файл повреждён");
  EXPECT_EQ(quick.PreparedCount(), 0u);
}

TEST_F(FileTransferTest, ConflictsAnswer409) {
  // A second upload of a queued file.
  const std::string id = Stage(Pattern(1000));
  ASSERT_TRUE(alice_files_->Finish(alice(), room_.id, id));
  const std::string again_bytes = Pattern(1000);
  teamchat::StringSource again(again_bytes);
  // Goes straight to the handler, so its own check of the upload's state is tested without a
  // staging in front of it.
  FileReply second = HandleFileUpload(ctx_, *alice(), id, room_.id, again, options_.transfer);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.error(), "upload уже завершён или отменён");
  // "AAAA" is valid base64 for three bytes, so the refusal comes from the state of the upload and
  // not from the data.
  auto chunk = alice_files_->Chunk(alice(), room_.id, id, "AAAA");
  ASSERT_FALSE(chunk);
  EXPECT_EQ(StatusOf(chunk.error()), 409);

  // The relay already holds the blob: the record stays "uploading", so the
  // same file may be sent again.
  Faults({{{"on", "PUT"}, {"action", "status"}, {"status", 409}}});
  const std::string other = Stage(Pattern(1000));
  auto refused = alice_files_->Finish(alice(), room_.id, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "blob уже существует");
  EXPECT_EQ(StatusOf(refused.error()), 409);
  // No event was queued, and the record is still open for another attempt under the same id.
  EXPECT_EQ(alice()->GetFileUpload(other)->state, "uploading");

  // Only one upload of a file id runs at a time.
  Faults({{{"on", "PUT"}, {"action", "stall"}}});
  // The failed finish has used up the earlier staging, so the body is handed over again from its
  // first byte.
  ASSERT_TRUE(alice_files_->Chunk(alice(), room_.id, other, base::EncodeBase64(Pattern(1000))));
  auto first = std::async(std::launch::async,
                          [&] { return alice_files_->Finish(alice(), room_.id, other); });
  // Two waits for two facts: the finish has taken the staging over, and the id is in the registry.
  // Without the second the parallel call below could register first and become the running upload
  // itself.
  ASSERT_TRUE(Eventually([&] { return alice_files_->StagedCount() == 0; }));
  ASSERT_TRUE(Eventually([&] { return FileUploads().UploadRunning(other); }));
  const std::string body_bytes = Pattern(1000);
  teamchat::StringSource body(body_bytes);
  FileReply parallel = HandleFileUpload(ctx_, *alice(), other, room_.id, body, options_.transfer);
  EXPECT_EQ(parallel.status, 409);
  EXPECT_EQ(parallel.error(), "upload этого файла уже идёт");
  // The cancel is also what frees the first finish; until then it waits on the stalled relay.
  ASSERT_TRUE(alice_files_->Cancel(alice(), room_.id, other));
  EXPECT_EQ(StatusOf(first.get().error()), 499);
}

// The relay upload runs while the chunks come; when the relay ends it early,
// the next chunk answers why, the staging goes and nothing is announced.
TEST_F(FileTransferTest, RelayFailingMidUploadReachesTheNextChunk) {
  // The text is compared as a prefix, because after a cut connection the transport's own message
  // follows it.
  struct Case {
    const char* name;
    json fault;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"refused", {{"on", "PUT"}, {"action", "status"}, {"status", 413}}, 413,
       "blob превысил лимит"},
      {"connection cut", {{"on", "PUT"}, {"action", "drop"}}, 400, "upload прерван: "},
  };
  const std::string data = Pattern(3 * kMiB);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Faults(json::array({c.fault}));
    // Stage is of no use here, since it sends the chunks back to back; this test has to wait for
    // the relay's failure between two of them.
    auto init = alice_files_->Init(alice(), room_.id, "cut.bin", "", data.size());
    ASSERT_TRUE(init);
    const std::string id = (*init)["file_id"];
    ASSERT_TRUE(alice_files_->Chunk(alice(), room_.id, id,
                                    base::EncodeBase64(std::string_view(data).substr(0, kMiB))));
    // Waits for the DELETE and for the end of the registration. A chunk sent earlier could still
    // be accepted by the running upload.
    ASSERT_TRUE(Eventually([&] { return UploadEnded(id); }));
    auto next = alice_files_->Chunk(alice(), room_.id, id,
                                    base::EncodeBase64(std::string_view(data).substr(kMiB, kMiB)));
    ASSERT_FALSE(next);
    EXPECT_EQ(StatusOf(next.error()), c.status);
    EXPECT_THAT(next.error().What(), ::testing::StartsWith(c.text));
    EXPECT_EQ(alice_files_->StagedCount(), 0u);
    // The refused chunk has discarded the staging, so a finish finds no body at all instead of a
    // short one.
    EXPECT_EQ(alice_files_->Finish(alice(), room_.id, id).error().What(),
              "тело файла не передано");
    EXPECT_EQ(alice()->GetFileUpload(id)->state, "uploading");
    EXPECT_THAT(alice()->PendingOutboxByRoom(room_.id).value(), ::testing::IsEmpty());
    EXPECT_TRUE((*relay_->State())["blocks"].empty());
  }
  // A wake belongs to a queued event, and neither case got that far.
  EXPECT_EQ(signals_.wakes, 0);
}

// Chunks slower than the stall timeout: the relay upload gives up without a
// trace and the finish sends the staged file from its start.
TEST_F(FileTransferTest, SlowChunksAreSentAtTheFinish) {
  FileBindings::Options options = options_;
  // Shorter than the pause this test makes between the chunks, so the relay upload starves while
  // it waits for more plain bytes.
  options.transfer.blocks.stall_timeout = 200ms;
  FileBindings files(options);
  const std::string data = Pattern(kMiB + 5);
  auto init = files.Init(alice(), room_.id, "slow.bin", "", data.size());
  ASSERT_TRUE(init);
  const std::string id = (*init)["file_id"];
  ASSERT_TRUE(files.Chunk(alice(), room_.id, id,
                          base::EncodeBase64(std::string_view(data).substr(0, kMiB))));
  // The pause itself: no second chunk comes until the starved upload has ended and removed its
  // blob.
  ASSERT_TRUE(Eventually([&] { return UploadEnded(id); }));
  EXPECT_TRUE((*relay_->State())["blocks"].empty());
  // Accepted, unlike the chunk after a refusal by the relay: a slow sender costs only the early
  // upload, and the staged bytes stay. This one carries the last 5 bytes.
  ASSERT_TRUE(files.Chunk(alice(), room_.id, id, base::EncodeBase64(data.substr(kMiB))));
  auto done = files.Finish(alice(), room_.id, id);
  ASSERT_TRUE(done) << done.error().What();
  Deliver();
  auto got = Fetch(*bob_files_, bob(), id);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_TRUE(*got == data);
}

TEST_F(FileTransferTest, SizeLimitsAnswer413And422) {
  auto big = alice_files_->Init(alice(), room_.id, "big", "", teamproto::kMaxFileSize + 1);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().What(), "файл больше 100МБ");
  EXPECT_EQ(StatusOf(big.error()), 413);
  // A negative size is answered like one that is too large, with 413 and not 400.
  EXPECT_EQ(StatusOf(alice_files_->Init(alice(), room_.id, "neg", "", -1).error()), 413);
  // The limit itself is still allowed.
  EXPECT_TRUE(alice_files_->Init(alice(), room_.id, "max", "", teamproto::kMaxFileSize));

  Faults({{{"on", "PUT"}, {"action", "status"}, {"status", 413}}});
  const std::string id = Stage(Pattern(2000));
  auto refused = alice_files_->Finish(alice(), room_.id, id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "blob превысил лимит");
  EXPECT_EQ(StatusOf(refused.error()), 413);

  // Bodies that differ from the announce leave no blob and the record open.
  struct Case {
    size_t body;
    int status;
    std::string text;
  };
  // One byte over and one byte under the 2000 announced. The longer body answers 413, the shorter
  // one 422 with both numbers in the text.
  for (const Case& c : {Case{2001, 413, "размер файла больше заявленного"},
                        Case{1999, 422, "файл обрезан: ожидалось 2000 байт, получено 1999"}}) {
    const std::string body_bytes = Pattern(c.body);
    teamchat::StringSource body(body_bytes);
    // Called directly because the bindings never let such a body through: they refuse a chunk past
    // the announced size and a finish short of it. The handler's own length check is reached only
    // this way.
    FileReply r = HandleFileUpload(ctx_, *alice(), id, room_.id, body, options_.transfer);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error(), c.text);
    EXPECT_TRUE((*relay_->State())["blocks"].empty());
    EXPECT_EQ(alice()->GetFileUpload(id)->state, "uploading");
  }
  const std::string exact_bytes = Pattern(2000);
  teamchat::StringSource exact(exact_bytes);
  // The same record takes the exact bytes at last, so the failed attempts did not use it up.
  EXPECT_EQ(HandleFileUpload(ctx_, *alice(), id, room_.id, exact, options_.transfer).status, 200);
}

TEST_F(FileTransferTest, BadInputGetsClearErrorsAndChangesNothing) {
  // Ten bytes more than one full chunk, so that the largest chunk fits and leaves a small rest for
  // the overflow check below.
  auto init = alice_files_->Init(alice(), room_.id, "f", "", kFileChunkLimit + 10);
  ASSERT_TRUE(init);
  const std::string id = (*init)["file_id"];
  // One byte over the chunk limit after decoding but still 9 bytes under the announced size, so
  // only the chunk limit can refuse it.
  const std::string over = base::EncodeBase64(std::string(kFileChunkLimit + 1, 'a'));
  struct Case {
    const char* name;
    std::function<base::Result<json>()> call;
    std::string error;
  };
  // The cases run in this order on one announced file and none of them opens a staging. That is
  // why the finish among them still reports that no body was handed over.
  const std::vector<Case> cases = {
      {"no store", [&] { return alice_files_->Chunk(nullptr, room_.id, id, ""); },
       "командный чат не активен"},
      {"unknown file",
       [&] { return alice_files_->Chunk(alice(), room_.id, "0123456789abcdef", ""); },
       "upload не найден (сначала init)"},
      {"other room", [&] { return alice_files_->Chunk(alice(), "ffffffffffffffff", id, ""); },
       "room_id не совпадает с init"},
      {"not base64", [&] { return alice_files_->Chunk(alice(), room_.id, id, "a*b"); },
       "кусок файла не разобран: ожидался base64"},
      {"chunk over 8 MiB", [&] { return alice_files_->Chunk(alice(), room_.id, id, over); },
       "кусок больше 8 МБ"},
      {"finish without body", [&] { return alice_files_->Finish(alice(), room_.id, id); },
       "тело файла не передано"},
      {"unknown token", [&] { return alice_files_->Read("0123456789abcdef", 0, 1); },
       "скачивание не подготовлено или уже закрыто"},
      {"unknown download", [&] { return bob_files_->DownloadPrep(bob(), room_.id, id); },
       "файл не найден"},
      {"long name",
       [&] { return alice_files_->Init(alice(), room_.id, std::string(201, 'n'), "", 1); },
       "имя файла длиннее 200 символов"},
      {"long mime",
       [&] { return alice_files_->Init(alice(), room_.id, "f", std::string(129, 'm'), 1); },
       "mime длиннее 128 символов"},
      {"no name", [&] { return alice_files_->Init(alice(), room_.id, "", "", 1); },
       "room_id и name обязательны"},
      {"unknown room", [&] { return alice_files_->Init(alice(), "ffffffffffffffff", "f", "", 1); },
       "комната не найдена"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.error);
    // A refused call must not open an empty staging on its way out.
    EXPECT_EQ(alice_files_->StagedCount(), 0u);
  }

  // The largest chunk is taken; one that would pass the announced size is
  // refused and the staging stays as it was.
  auto full = alice_files_->Chunk(alice(), room_.id, id,
                                  base::EncodeBase64(std::string(kFileChunkLimit, 'b')));
  ASSERT_TRUE(full) << full.error().What();
  EXPECT_EQ((*full)["received"], kFileChunkLimit);
  // 11 bytes with only 10 left. The chunk is refused whole: the status below still shows the count
  // from before, and the 10 bytes sent next fill the file exactly.
  auto overflow =
      alice_files_->Chunk(alice(), room_.id, id, base::EncodeBase64(std::string(11, 'c')));
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().What(),
            fmt::format("передано больше заявленного размера ({} байт)", kFileChunkLimit + 10));
  EXPECT_EQ(alice_files_->Status(alice(), room_.id, id).value()["uploaded_bytes"], kFileChunkLimit);
  auto rest = alice_files_->Chunk(alice(), room_.id, id, base::EncodeBase64(std::string(10, 'c')));
  ASSERT_TRUE(rest) << rest.error().What();
  EXPECT_EQ(*rest, (json{{"received", kFileChunkLimit + 10}, {"total", kFileChunkLimit + 10}}));

  // A finish short of the announced size discards the staging.
  auto init2 = alice_files_->Init(alice(), room_.id, "g", "", 10);
  const std::string id2 = (*init2)["file_id"];
  ASSERT_TRUE(alice_files_->Chunk(alice(), room_.id, id2, base::EncodeBase64("12345")));
  auto cut = alice_files_->Finish(alice(), room_.id, id2);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().What(), "передано 5 из 10 байт — отправка прервана");
  EXPECT_TRUE((*relay_->State())["blocks"].empty());
  // The count starts again at 1 and not at 6, which shows that the first five bytes are gone and
  // not resumed.
  EXPECT_EQ(
      alice_files_->Chunk(alice(), room_.id, id2, base::EncodeBase64("1")).value()["received"], 1);

  // Read lengths and offsets.
  const std::string small = Stage(Pattern(100));
  ASSERT_TRUE(alice_files_->Finish(alice(), room_.id, small));
  Deliver();
  auto prep = bob_files_->DownloadPrep(bob(), room_.id, small);
  ASSERT_TRUE(prep) << prep.error().What();
  const std::string token = (*prep)["token"];
  // A length of zero, one over the read limit, a negative length and a negative offset.
  for (auto [offset, length] :
       {std::pair<int64_t, int64_t>{0, 0}, {0, kFileReadLimit + 1}, {0, -1}, {-1, 10}}) {
    // Both ways of reading share these limits and answer with the same text.
    for (auto r :
         {bob_files_->Read(token, offset, length), bob_files_->ReadBytes(token, offset, length)}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().What(),
                fmt::format("неверный запрос куска: offset={} length={}", offset, length));
    }
  }
  auto all = bob_files_->Read(token, 0, kFileReadLimit);
  ASSERT_TRUE(all);
  EXPECT_EQ(base::DecodeBase64((*all)["data"].get<std::string>()).value(), Pattern(100));
  // A length far beyond the end is cut to what is there: from offset 90 come 10 bytes. The field
  // "read" is the position after the piece, 90 + 10 = 100, and not the number of bytes in it.
  const std::string tail = Pattern(100).substr(90);
  EXPECT_EQ(bob_files_->ReadBytes(token, 90, kFileReadLimit).value(),
            (json{{"data", json::binary(std::vector<uint8_t>(tail.begin(), tail.end()))},
                  {"read", 100},
                  {"eof", true}}));
  // Reading at the end or past it is no error: it gives no data, the offset back as "read" and the
  // end flag. Offset 120 in a file of 100 bytes thus answers 120.
  EXPECT_EQ(bob_files_->Read(token, 100, 5).value(),
            (json{{"data", ""}, {"read", 100}, {"eof", true}}));
  EXPECT_EQ(bob_files_->ReadBytes(token, 120, 5).value(),
            (json{{"data", json::binary({})}, {"read", 120}, {"eof", true}}));
  // 90 + 5 = 95 is still before the end at 100, so the flag stays false.
  EXPECT_EQ(bob_files_->Read(token, 90, 5).value()["eof"], false);
  EXPECT_EQ(bob_files_->ReadBytes(token, 90, 5).value()["eof"], false);
  bob_files_->Drop(token);
  // Dropping a token that is already gone has to be harmless, since a reader may close twice.
  bob_files_->Drop(token);
  EXPECT_EQ(bob_files_->Read(token, 0, 1).error().What(),
            "скачивание не подготовлено или уже закрыто");
  EXPECT_EQ(bob_files_->ReadBytes(token, 0, 1).error().What(),
            "скачивание не подготовлено или уже закрыто");
}

TEST_F(FileTransferTest, SweepsAfterThirtyMinutes) {
  // A staging lingers until an announce or accepted chunk finds it 30 min old.
  auto init = alice_files_->Init(alice(), room_.id, "f", "", 10);
  const std::string id = (*init)["file_id"];
  ASSERT_TRUE(alice_files_->Chunk(alice(), room_.id, id, base::EncodeBase64("12345")));
  clock_.Advance(29min);
  // An announce is a moment of sweeping, but at 29 minutes the staging is still too young.
  ASSERT_TRUE(alice_files_->Init(alice(), room_.id, "g", "", 1));
  EXPECT_EQ(alice_files_->StagedCount(), 1u);
  clock_.Advance(1min);
  // Time alone removes nothing: at exactly 30 minutes the staging is still counted until the next
  // announce sweeps it.
  EXPECT_EQ(alice_files_->StagedCount(), 1u);
  ASSERT_TRUE(alice_files_->Init(alice(), room_.id, "h", "", 1));
  EXPECT_EQ(alice_files_->StagedCount(), 0u);
  // The sweep removes the progress counter from the process-wide registry too, not just the staged
  // bytes.
  EXPECT_EQ(FileUploads().Progress(id), nullptr);
  EXPECT_EQ(alice_files_->Finish(alice(), room_.id, id).error().What(), "тело файла не передано");

  // A prepared download goes at the next prepare 30 min after it was made.
  const std::string file = Stage(Pattern(100));
  ASSERT_TRUE(alice_files_->Finish(alice(), room_.id, file));
  Deliver();
  // Three downloads of one file made at minutes 0, 29 and 30. The third prepare finds the first
  // one 30 minutes old and removes it, while the second is 1 minute old and stays, which leaves
  // two.
  const std::string old_token = bob_files_->DownloadPrep(bob(), room_.id, file).value()["token"];
  clock_.Advance(29min);
  const std::string mid = bob_files_->DownloadPrep(bob(), room_.id, file).value()["token"];
  EXPECT_TRUE(bob_files_->Read(old_token, 0, 10));
  clock_.Advance(1min);
  EXPECT_TRUE(bob_files_->Read(old_token, 0, 10));  // reading does not sweep
  ASSERT_TRUE(bob_files_->DownloadPrep(bob(), room_.id, file));
  EXPECT_EQ(bob_files_->Read(old_token, 0, 10).error().What(),
            "скачивание не подготовлено или уже закрыто");
  EXPECT_TRUE(bob_files_->Read(mid, 0, 10));
  EXPECT_EQ(bob_files_->PreparedCount(), 2u);
}

// The page's operations by name, as the shell hands them over.
TEST_F(FileTransferTest, BoundOperationsByName) {
  FileBindings& f = *alice_files_;
  // No "mime" is given; the record then holds application/octet-stream, and the receiver is told
  // the same.
  auto init = CallFileBinding(f, alice(), "TeamChatFileInit",
                              {{"room_id", room_.id}, {"name", "a.txt"}, {"size", 5}});
  ASSERT_TRUE(init) << init.error().What();
  const std::string id = (*init)["file_id"];
  EXPECT_EQ(alice()->GetFileUpload(id)->mime, "application/octet-stream");
  // The data is base64 for "hello", the five bytes announced.
  EXPECT_EQ(CallFileBinding(f, alice(), "TeamChatFileChunk",
                            {{"room_id", room_.id}, {"file_id", id}, {"data", "aGVsbG8="}})
                .value(),
            (json{{"received", 5}, {"total", 5}}));
  ASSERT_TRUE(
      CallFileBinding(f, alice(), "TeamChatFileFinish", {{"room_id", room_.id}, {"file_id", id}}));
  Deliver();
  auto prep = CallFileBinding(*bob_files_, bob(), "TeamChatFileDownloadPrep",
                              {{"room_id", room_.id}, {"file_id", id}});
  ASSERT_TRUE(prep) << prep.error().What();
  EXPECT_EQ((*prep)["mime"], "application/octet-stream");
  const json token = (*prep)["token"];
  // Reading needs only the token, so the store may be null. The length comes as a floating-point
  // number with a whole value, which is accepted; the offset 0.5 further down is not.
  EXPECT_EQ(CallFileBinding(*bob_files_, nullptr, "TeamChatFileRead",
                            {{"token", token}, {"offset", 0}, {"length", 1048576.0}})
                .value(),
            (json{{"data", "aGVsbG8="}, {"read", 5}, {"eof", true}}));
  // From offset 1 two bytes, "el", and "read" is the position 1 + 2 = 3.
  EXPECT_EQ(CallFileBinding(*bob_files_, nullptr, "TeamChatFileReadBytes",
                            {{"token", token}, {"offset", 1}, {"length", 2}})
                .value(),
            (json{{"data", json::binary({'e', 'l'})}, {"read", 3}, {"eof", false}}));
  EXPECT_EQ(CallFileBinding(*bob_files_, nullptr, "TeamChatFileDrop", {{"token", token}}).value(),
            (json{{"ok", true}}));
  // An unknown token is answered like a known one.
  EXPECT_EQ(CallFileBinding(*bob_files_, nullptr, "TeamChatFileDrop", {{"token", "nope"}}).value(),
            (json{{"ok", true}}));

  // Chunks as bytes go through the same checks as base64 ones.
  const std::string raw = CallFileBinding(f, alice(), "TeamChatFileInit",
                                          {{"room_id", room_.id}, {"name", "b.bin"}, {"size", 3}})
                              .value()["file_id"];
  auto bytes_chunk = [&](std::vector<uint8_t> bytes) {
    return CallFileBinding(
        f, alice(), "TeamChatFileChunkBytes",
        {{"room_id", room_.id}, {"file_id", raw}, {"data", json::binary(bytes)}});
  };
  // A zero byte and 0xff, which is never valid in UTF-8: neither may be lost or changed on the
  // byte path.
  EXPECT_EQ(bytes_chunk({0, 0xff}).value(), (json{{"received", 2}, {"total", 3}}));
  // Two bytes held and two more would make 4 of 3, so the chunk is refused and the next single
  // byte still fits.
  EXPECT_EQ(bytes_chunk({1, 2}).error().What(), "передано больше заявленного размера (3 байт)");
  EXPECT_EQ(bytes_chunk({'\n'}).value(), (json{{"received", 3}, {"total", 3}}));
  // Valid base64 in a string is not taken as bytes; the two chunk operations do not accept each
  // other's form.
  EXPECT_EQ(CallFileBinding(f, alice(), "TeamChatFileChunkBytes",
                            {{"room_id", room_.id}, {"file_id", raw}, {"data", "AA=="}})
                .error()
                .What(),
            "data: ожидались байты");
  ASSERT_TRUE(
      CallFileBinding(f, alice(), "TeamChatFileFinish", {{"room_id", room_.id}, {"file_id", raw}}));
  Deliver();
  const std::string raw_token = bob_files_->DownloadPrep(bob(), room_.id, raw).value()["token"];
  // The length 3 is given explicitly because the text starts with a zero byte, where a plain C
  // string would end.
  EXPECT_EQ(bob_files_->Read(raw_token, 0, 10).value()["data"],
            base::EncodeBase64(std::string("\0\xff\n", 3)));
  bob_files_->Drop(raw_token);

  struct Case {
    const char* op;
    teamchat::Store* store;
    json args;
    std::string error;
  };
  // Each call is refused before it reaches a file. The first one also lacks its file_id, and the
  // missing store is what gets answered.
  for (const Case& c : std::vector<Case>{
           {"TeamChatFileStatus", nullptr, {{"room_id", room_.id}}, "team-chat plugin not active"},
           {"TeamChatFileInit", alice(), {{"room_id", 5}}, "room_id: ожидалась строка"},
           {"TeamChatFileRead",
            nullptr,
            {{"token", "x"}, {"offset", 0.5}},
            "offset: ожидалось целое число"},
           {"TeamChatFileNope", alice(), json::object(), "неизвестная операция TeamChatFileNope"},
       }) {
    SCOPED_TRACE(c.op);
    auto r = CallFileBinding(f, c.store, c.op, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.error);
  }
}

// Node's own AES-256-GCM opens the blob block by block (nonce: big-endian
// index, then 8 zero bytes) and gives the file's digest.
TEST_F(FileTransferTest, NodeCryptoOpensOurBlob) {
  // Three blocks, the last with 333 plain bytes and therefore 349 sealed ones, so the script has
  // to handle a short final block.
  const std::string data = Pattern(2 * kMiB + 333, 5);
  const std::string id = Stage(data);
  ASSERT_TRUE(alice_files_->Finish(alice(), room_.id, id));
  Deliver();
  auto event = bob()->EventByFileID(room_.id, id);
  ASSERT_TRUE(event) << event.error().What();
  // The key and digest come from the event as Bob stored it, so the check covers what a receiver
  // really has to work with.
  auto body = teamchat::ParseFileBody(event->body);
  ASSERT_TRUE(body) << body.error().What();

  TempDir work;
  work.Write("blob", Blob(id));
  // Each block is cut at a multiple of 1048576 + 16 and its last 16 bytes are the tag. Block 1 has
  // the nonce 00 00 00 01 followed by eight zero bytes. d.final() throws when the tag does not
  // match, which ends node with an exit code other than 0.
  work.Write("open.mjs", R"js(
import { createDecipheriv, createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
const [key64, blobPath, blocks] = process.argv.slice(2);
const key = Buffer.from(key64, 'base64');
const blob = readFileSync(blobPath);
const sealed = 1048576 + 16;
const hash = createHash('sha256');
let size = 0;
for (let i = 0; i < Number(blocks); i++) {
  const part = blob.subarray(i * sealed, Math.min((i + 1) * sealed, blob.length));
  const nonce = Buffer.alloc(12);
  nonce.writeUInt32BE(i, 0);
  const d = createDecipheriv('aes-256-gcm', key, nonce);
  d.setAuthTag(part.subarray(part.length - 16));
  const plain = Buffer.concat([d.update(part.subarray(0, part.length - 16)), d.final()]);
  hash.update(plain);
  size += plain.length;
}
console.log(`${size} ${hash.digest('hex')}`);
)js");
  base::ProcessOptions run;
  // The order is the one the script unpacks: key, blob path, number of blocks.
  run.argv = {"node", (work / "open.mjs").string(), base::EncodeBase64(body->key),
              (work / "blob").string(), std::to_string(event->file_chunks)};
  run.timeout = 60s;
  auto out = base::RunProcess(ctx_, run);
  ASSERT_TRUE(out) << out.error().What();
  ASSERT_EQ(out->exit_code, 0) << out->err;
  // console.log adds the newline, and the hex digest from node is in lower case, as the event has
  // it.
  EXPECT_EQ(out->out, fmt::format("{} {}\n", data.size(), body->sha256));
}

// A child process stages an upload and is killed: nothing of it stays in the
// temporary folder, during or after.
TEST_F(FileTransferTest, NoTemporaryFileSurvivesAKilledUpload) {
  base::ProcessOptions child;
  // The child is this same test program, limited to one test. The filter alone would not run it,
  // because tests with the DISABLED_ prefix also need the second flag.
  child.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                "--gtest_filter=FileTransferChild.DISABLED_StageAndWait",
                "--gtest_also_run_disabled_tests"};
  std::vector<std::string> env;
  // The whole environment is passed on, $TMPDIR included, so the child's temporary files would
  // land in the folder checked here.
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("QUOREL_FILE_CHILD_RELAY=" + relay_->ws_url());
  env.push_back("QUOREL_FILE_CHILD_HOME=" + child_home_.path().string());
  child.env = env;
  // The child's upload starts with its first chunk and stays running.
  Faults({{{"on", "PUT"}, {"action", "stall"}}});
  auto proc = base::ChildProcess::Start(child);
  ASSERT_TRUE(proc) << proc.error().What();
  // One limit of 60 seconds for the reading and the waiting together, so a child that hangs fails
  // the test instead of blocking it.
  auto [ctx, cancel] = base::WithTimeout(ctx_, 60s);
  base::ScopedCancel release(cancel);
  // gtest in the child prints its own lines to the same output; they are skipped until the agreed
  // word. If the child ends early, the read fails and the tail of its error output tells why.
  for (;;) {
    auto line = (*proc)->ReadLine(ctx, 4096);
    ASSERT_TRUE(line) << line.error().What() << "\n" << (*proc)->StderrTail();
    if (*line == "staged") break;
  }
  EXPECT_THAT(Entries(tmp_.path()), ::testing::IsEmpty());
  // SIGKILL cannot be caught, so no destructor or handler in the child can tidy up. An empty
  // folder afterwards means the files had no name to begin with.
  ASSERT_EQ(::kill((*proc)->pid(), SIGKILL), 0);
  auto code = (*proc)->Wait(ctx);
  ASSERT_TRUE(code);
  // Death by a signal is reported as 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ(*code, 128 + SIGKILL);
  EXPECT_THAT(Entries(tmp_.path()), ::testing::IsEmpty());
}

// A room of the local network has no relay to hold a file, and its direct
// path carries messages only: a file announced there is refused at once, the
// log says why, and nothing is staged or queued for the peers.
TEST(FileTransferLAN, AFileInARoomWithoutARelayIsRefusedAtOnce) {
  constexpr std::string_view kRoom = "1a2b3c4d5e6f7081";
  lan::testing::LANSide anna(kRoom), boris(kRoom);
  anna.MakeRoom();
  boris.MakeRoom();
  // Both sides know each other as members and both listen, so the refusal cannot be put down to a
  // missing peer.
  ASSERT_TRUE(anna.store->SaveMember(kRoom, boris.AsMember()));
  ASSERT_TRUE(boris.store->SaveMember(kRoom, anna.AsMember()));
  anna.Listen();
  boris.Listen();
  // In place before the announce, whose log line is checked below.
  base::testing::LogCapture log;
  FileBindings files;
  auto init = files.Init(&*anna.store, kRoom, "отчёт.txt", "text/plain", 6);
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().What(), "у комнаты нет relay — файлы недоступны");
  EXPECT_EQ(StatusOf(init.error()), 400);
  EXPECT_TRUE(log.Contains("[team-chat files] файл для комнаты 1a2b3c4d5e6f7081 не принят: у "
                           "комнаты нет relay, а прямой путь в локальной сети файлов не несёт"))
      << log.Text();
  EXPECT_EQ(files.StagedCount(), 0u);
  EXPECT_THAT(anna.store->PendingOutboxByRoom(kRoom).value(), ::testing::IsEmpty());
  // The lock covers the read of boris.frames, since his side is still listening.
  std::lock_guard lock(boris.mu);
  EXPECT_TRUE(boris.frames.empty());
}

// Run only by the test above, as its child: stages 3 MiB and waits to be
// killed. Its own store lies outside $TMPDIR.
TEST(FileTransferChild, DISABLED_StageAndWait) {
  const char* relay_url = std::getenv("QUOREL_FILE_CHILD_RELAY");
  const char* home = std::getenv("QUOREL_FILE_CHILD_HOME");
  ASSERT_NE(relay_url, nullptr);
  ASSERT_NE(home, nullptr);
  secrets::SecretBox box(secrets::NewKeyFile(std::filesystem::path(home) / "secret.key"));
  teamchat::StoreOptions options;
  options.secrets = &box;
  auto store = teamchat::Store::Open(std::filesystem::path(home) / "ws", options);
  ASSERT_TRUE(store) << store.error().What();
  teamproto::Room room;
  room.id = "c1c2c3c4c5c6c7c8";
  room.name = "Child";
  room.relay_url = relay_url;
  ASSERT_TRUE((*store)->SaveRoom(room));
  FileBindings files;
  auto init = files.Init(store->get(), room.id, "secret.txt", "text/plain", 3 * kMiB);
  ASSERT_TRUE(init) << init.error().What();
  const std::string id = (*init)["file_id"];
  // All 3 MiB are handed over but Finish is never called, so the child is killed while it holds a
  // complete staging and a running upload.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(files.Chunk(store->get(), room.id, id, base::EncodeBase64(Pattern(kMiB))));
  }
  // std::endl is needed for its flush: output to a pipe is buffered, and the parent would wait for
  // the word in vain.
  std::cout << "staged" << std::endl;
  for (;;) std::this_thread::sleep_for(1h);
}

}  // namespace
}  // namespace quorel::teamsync
