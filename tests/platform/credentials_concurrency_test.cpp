/*
 * Exercises one credential store from several threads over an in-memory keychain. The first test
 * looks for lost updates when many threads change the shared vault document. The second holds a
 * vault write inside the keychain and checks that operation keys, which are separate items, get
 * through meanwhile.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json.h"
#include "platform/credentials.h"
#include "support/keychain/memory_keychain.h"

namespace plumtide::platform {
namespace {

using testing::MemoryKeychain;
using Op = MemoryKeychain::Op;

constexpr std::string_view kService = "com.plumtide.bot.dev";

class CredentialConcurrencyTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryKeychain> keychain_ = std::make_shared<MemoryKeychain>();
  std::shared_ptr<CredentialStore> vault_ = NewCredentialStore(keychain_, std::string(kService));
  Context ctx_;

  std::string Vault() { return keychain_->Peek(kService, "vault").value_or("<missing>"); }
};

TEST_F(CredentialConcurrencyTest, ConcurrentSetsOfDifferentKeys) {
  constexpr int kThreads = 16, kPerThread = 8;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Keys and values are distinct per thread and step: t = 3 and i = 5 give "k03.5" and
        // "v305". A Set rewrites the whole document, so two overlapping writes without a lock
        // would drop one of the keys.
        if (!vault_->Set(ctx_, fmt::format("k{:02}.{}", t, i), fmt::format("v{}", t * 100 + i))) failures++;
        if (!vault_->Set(ctx_, OperationSecretKey(fmt::format("op-{}", t), fmt::format("S{}", i)), "x")) {
          failures++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto doc = json::Parse(Vault());
  ASSERT_TRUE(doc);
  const json::Value* items = doc->Find("items");
  ASSERT_NE(items, nullptr);
  EXPECT_EQ(items->size(), size_t{kThreads * kPerThread});
  // A new store has no cache, so these values come from what was written to the keychain.
  auto fresh = NewCredentialStore(keychain_, std::string(kService));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      EXPECT_EQ(fresh->Get(ctx_, fmt::format("k{:02}.{}", t, i)).value_or("?"),
                fmt::format("v{}", t * 100 + i));
    }
  }
  // One vault item plus 16 * 8 = 128 operation items, 129 in total.
  EXPECT_EQ(keychain_->Keys(kService).size(), size_t{1 + kThreads * kPerThread});
}

TEST_F(CredentialConcurrencyTest, OperationKeysDoNotWaitForTheVault) {
  // A vault write stalls inside the keychain; an operation key still goes through meanwhile.
  std::mutex mu;
  std::condition_variable cv;
  bool vault_entered = false, release = false;
  keychain_->SetHook([&](Op op, std::string_view key) {
    // Other calls return at once; if they waited too, the operation key below would block for a
    // reason unrelated to the vault.
    if (op != Op::kSet || key != "vault") return;
    std::unique_lock lock(mu);
    vault_entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  auto slow = std::async(std::launch::async, [&] { return vault_->Set(ctx_, "a", "1"); });
  {
    std::unique_lock lock(mu);
    // The flag makes this work in either order: if the hook has already run, the wait ends
    // immediately.
    cv.wait(lock, [&] { return vault_entered; });
  }
  // This runs while release is still false, so an operation key that needed the vault's lock would
  // hang the test here.
  EXPECT_TRUE(vault_->Set(ctx_, "deployment.op.op-1.X", "v"));
  EXPECT_EQ(vault_->Get(ctx_, "deployment.op.op-1.X").value_or("?"), "v");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(slow.get());
}

}  // namespace
}  // namespace plumtide::platform
