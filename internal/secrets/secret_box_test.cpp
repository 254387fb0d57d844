/*
 * Tests sealing and opening against key files in temporary folders, and the choice of the default
 * key source. Every test has its own TempDir, so none sees another's key. A box caches its key
 * after the first load, so tests that need the file read again build a second box on the same
 * path.
 */
#include "internal/secrets/secret_box.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/base/testing/temp_dir.h"

namespace quorel::secrets {
namespace {

using base::Context;
using base::testing::TempDir;

constexpr std::string_view kSentinel = "sk-SENTINEL-0123456789abcdef";

TEST(SecretBoxTest, SealedValueOpensUnderItsLabelAndNeverShowsTheClearText) {
  TempDir dir;
  SecretBox box(NewKeyFile(dir / "user/secret.key"));
  auto sealed = box.Seal(Context::Background(), kSentinel, "openai_api_key");
  ASSERT_TRUE(sealed.has_value()) << sealed.error().What();
  EXPECT_TRUE(IsSealed(*sealed));
  EXPECT_EQ(sealed->find(kSentinel), std::string::npos);
  // Each seal uses a fresh nonce.
  EXPECT_NE(*sealed, *box.Seal(Context::Background(), kSentinel, "openai_api_key"));

  auto opened = box.Open(Context::Background(), *sealed, "openai_api_key");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, kSentinel);

  // Same key and same value, but the label is part of what the tag covers, so the check must fail.
  auto moved = box.Open(Context::Background(), *sealed, "deepseek_api_key");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().What().find(kSentinel), std::string::npos);
}

TEST(SecretBoxTest, ClearAndEmptyValuesPassThrough) {
  TempDir dir;
  SecretBox box(NewKeyFile(dir / "secret.key"));
  EXPECT_EQ(*box.Open(Context::Background(), "old-clear-key", "k"), "old-clear-key");
  EXPECT_EQ(*box.Seal(Context::Background(), "", "k"), "");
  // Nothing was needed from the key source for these.
  EXPECT_FALSE(std::filesystem::exists(dir / "secret.key"));
}

TEST(SecretBoxTest, DamagedOrForeignValuesAreRefused) {
  TempDir dir;
  SecretBox box(NewKeyFile(dir / "a.key"));
  SecretBox other(NewKeyFile(dir / "b.key"));
  std::string sealed = *box.Seal(Context::Background(), kSentinel, "k");
  std::string flipped = sealed;
  // The 28-character sentinel seals to 12 + 28 + 16 = 56 bytes, so the third base64 character from
  // the end carries tag bits, not padding. Swapping between A and B changes it in every case and
  // keeps the text valid base64.
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
  // The bad values fail for different reasons: a wrong tag, text that is not base64, and "AAAA",
  // which decodes to 3 bytes where at least 28 are needed.
  for (const std::string& bad :
       {flipped, std::string(kSealedPrefix) + "!!!!", std::string(kSealedPrefix) + "AAAA"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(box.Open(Context::Background(), bad, "k").has_value());
  }
  EXPECT_FALSE(other.Open(Context::Background(), sealed, "k").has_value());
}

TEST(SecretBoxTest, KeyFileIsPrivateAndSharedBetweenBoxes) {
  TempDir dir;
  // Two folder levels that do not exist yet, so the 0700 check below looks at a folder the key
  // source made itself.
  const auto path = dir / "cfg/quorel/secret.key";
  SecretBox first(NewKeyFile(path));
  std::string sealed = *first.Seal(Context::Background(), kSentinel, "k");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  // This box has no cached key, so opening the value shows that the key was read back from the
  // file.
  SecretBox second(NewKeyFile(path));
  EXPECT_EQ(*second.Open(Context::Background(), sealed, "k"), kSentinel);
}

TEST(SecretBoxTest, KeyFileReadableByOthersIsRefused) {
  TempDir dir;
  const auto path = dir / "secret.key";
  SecretBox(NewKeyFile(path)).Seal(Context::Background(), "x", "k").value();
  chmod(path.c_str(), 0644);
  // Needs a new box: one that already held its key would not look at the file again.
  SecretBox box(NewKeyFile(path));
  auto sealed = box.Seal(Context::Background(), "x", "k");
  ASSERT_FALSE(sealed.has_value());
  EXPECT_TRUE(sealed.error().Is(base::kPermissionDenied));
}

TEST(SecretBoxTest, DefaultSourceWithoutSessionBusUsesTheKeyFile) {
  TempDir dir;
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied before unsetenv, after which the pointer from getenv may no longer be valid.
  std::string saved = bus != nullptr ? bus : "";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  auto source = DefaultKeySource(dir.path());
  if (!saved.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  EXPECT_EQ(source->Describe(), "key file " + (dir / "secret.key").string());
}

TEST(SecretBoxConcurrencyTest, ConcurrentFirstUsesAgreeOnOneKey) {
  TempDir dir;
  const auto path = dir / "secret.key";
  std::vector<std::string> sealed(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sealed.size(); ++i) {
    threads.emplace_back([&, i] {
      // One box per thread, so agreement has to come from the key file and not from a shared
      // cache.
      SecretBox box(NewKeyFile(path));
      // Each thread writes its own element, so no lock is needed. A failure becomes an empty
      // string, which the loop after the joins reports.
      sealed[i] = box.Seal(Context::Background(), kSentinel, "k").value_or("");
    });
  }
  for (auto& t : threads) t.join();
  SecretBox reader(NewKeyFile(path));
  for (const std::string& s : sealed) {
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(reader.Open(Context::Background(), s, "k").value_or(""), kSentinel);
  }
}

}  // namespace
}  // namespace quorel::secrets
