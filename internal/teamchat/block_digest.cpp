/*
 * Hashes a sequence of blocks with SHA-256 on a worker thread that trails the caller. Feed queues
 * a view of the block under the mutex, Run hashes the views in order, and Feed, Drain, Finish and
 * the destructor wait on one condition variable until the queue is short enough. The queue holds
 * views, not copies, so the caller's buffers must outlive the hashing.
 */
#include "internal/teamchat/block_digest.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <openssl/evp.h>

#include "internal/base/digest.h"
#include "internal/base/error.h"

namespace quorel::teamchat {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

}  // namespace

struct BlockDigest::State {
  size_t behind = 1;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md{EVP_MD_CTX_new()};
  std::mutex mu;
  std::condition_variable cv;
  // Blocks to hash, the first one possibly being hashed now.
  std::deque<std::string_view> pending;
  bool stop = false;
  bool ok = false;
  std::thread thread;

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return !pending.empty() || stop; });
      if (pending.empty()) return;
      const std::string_view block = pending.front();
      const bool fine = ok;
      // Hashing runs unlocked so that Feed can append meanwhile; `block` is a copied view, so
      // growth of the deque doesn't affect it.
      lock.unlock();
      const bool hashed = fine && EVP_DigestUpdate(md.get(), block.data(), block.size()) == 1;
      lock.lock();
      ok = hashed;
      // Popped only after hashing, so the size includes the block being read. With behind = 1, a
      // second Feed returns only once the first block is done.
      pending.pop_front();
      cv.notify_all();
    }
  }

  // With the lock held: waits until at most `left` blocks are to be hashed.
  void WaitFor(std::unique_lock<std::mutex>& lock, size_t left) {
    cv.wait(lock, [&] { return pending.size() <= left; });
  }
};

BlockDigest::BlockDigest(size_t behind) : s_(std::make_unique<State>()) {
  s_->behind = std::max<size_t>(behind, 1);
  s_->ok = s_->md && EVP_DigestInit_ex(s_->md.get(), EVP_sha256(), nullptr) == 1;
  s_->thread = std::thread([s = s_.get()] { s->Run(); });
}

size_t BlockDigest::behind() const { return s_->behind; }

BlockDigest::~BlockDigest() {
  {
    std::unique_lock lock(s_->mu);
    s_->WaitFor(lock, 0);
    s_->stop = true;
    s_->cv.notify_all();
  }
  s_->thread.join();
}

void BlockDigest::Feed(std::string_view block) {
  std::unique_lock lock(s_->mu);
  s_->pending.push_back(block);
  s_->cv.notify_all();
  s_->WaitFor(lock, s_->behind);
}

void BlockDigest::Drain() {
  std::unique_lock lock(s_->mu);
  s_->WaitFor(lock, 0);
}

base::Result<std::string> BlockDigest::Finish() {
  std::unique_lock lock(s_->mu);
  s_->WaitFor(lock, 0);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The queue is empty here, so the worker isn't using `md`. One failed block keeps `ok` false for
  // the rest.
  if (!s_->ok || EVP_DigestFinal_ex(s_->md.get(), digest, &len) != 1) {
    return base::MakeError(base::kInternal, "teamchat: файловый шифр: sha256");
  }
  return base::LowerHex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace quorel::teamchat
