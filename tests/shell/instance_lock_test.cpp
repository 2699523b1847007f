// The single-instance lock on a file of the data folder: the start that takes it holds it alone
// until it has registered, a later start waits for that, and the lock goes with its holder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "shell/instance_lock.h"

namespace plumtide::shell {
namespace {

namespace fs = std::filesystem;

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("instance-lock-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    file_ = dir_ / "PlumTide Bot" / kInstanceLockFile;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Whether the kernel lists a start that waits for the lock on `file_` (/proc/locks marks a
  // blocked request with "->").
  bool SomeoneWaits() const {
    struct stat st {};
    if (::stat(file_.c_str(), &st) != 0) return false;
    std::ifstream locks("/proc/locks");
    std::string line;
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    while (std::getline(locks, line)) {
      if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
          line.find(inode) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  fs::path dir_;
  fs::path file_;
};

TEST_F(InstanceLockTest, ALaterStartWaitsUntilTheHolderHasRegistered) {
  InstanceLock first(file_);
  ASSERT_EQ(first.TryTake(), true);  // its folder made as it goes
  InstanceLock later(file_);
  EXPECT_EQ(later.TryTake(), false);

  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    EXPECT_TRUE(later.WaitForRegistered().has_value());
    waited = true;
  });
  while (!SomeoneWaits() && !waited) std::this_thread::yield();
  EXPECT_FALSE(waited);  // blocked in the kernel while the first start holds the lock alone
  ASSERT_TRUE(first.MarkRegistered().has_value());
  waiter.join();
  EXPECT_TRUE(waited);

  // Once registered, the lock is never taken alone again while its holder lives; a start that
  // waits goes on at once.
  InstanceLock third(file_);
  EXPECT_EQ(third.TryTake(), false);
  EXPECT_TRUE(third.WaitForRegistered().has_value());
}

TEST_F(InstanceLockTest, TheLockGoesWithItsHolder) {
  for (bool registered : {false, true}) {
    SCOPED_TRACE(registered ? "registered" : "starting");
    {
      InstanceLock holder(file_);
      ASSERT_EQ(holder.TryTake(), true);
      if (registered) ASSERT_TRUE(holder.MarkRegistered().has_value());
      InstanceLock other(file_);
      EXPECT_EQ(other.TryTake(), false);
    }
    InstanceLock next(file_);
    EXPECT_EQ(next.TryTake(), true);
  }
}

TEST_F(InstanceLockTest, AFileInPlaceOfTheFolderIsAnError) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "PlumTide Bot") << "not a folder";
  InstanceLock lock(file_);
  auto taken = lock.TryTake();
  ASSERT_FALSE(taken.has_value());
  EXPECT_FALSE(taken.error().Text().empty());
}

}  // namespace
}  // namespace plumtide::shell
