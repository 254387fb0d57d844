#pragma once
// A team-chat store in a fresh workspace folder, its secrets sealed with a
// key file of the test's own.

#include <memory>

#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"
#include "internal/secrets/secret_box.h"
#include "internal/teamchat/store.h"

namespace quorel::teamchat::testing {

class TestStore {
 public:
  TestStore()
      : box_(std::make_unique<secrets::SecretBox>(secrets::NewKeyFile(dir_ / "user/secret.key"))) {
    Reopen();
  }
  void Reopen() {
    store_.reset();
    StoreOptions options;
    options.secrets = box_.get();
    auto s = Store::Open(dir_ / "ws", options);
    EXPECT_TRUE(s.has_value()) << s.error().What();
    store_ = std::move(s).value();
  }
  void Close() { store_.reset(); }
  Store& operator*() { return *store_; }
  Store* operator->() { return store_.get(); }
  const base::testing::TempDir& dir() const { return dir_; }
  secrets::SecretBox& box() { return *box_; }
  std::filesystem::path workspace() const { return dir_ / "ws"; }
  std::filesystem::path db_path() const { return dir_ / "ws/.quorel/teamchat.db"; }

 private:
  base::testing::TempDir dir_;
  std::unique_ptr<secrets::SecretBox> box_;
  std::unique_ptr<Store> store_;
};

}  // namespace quorel::teamchat::testing
