// The writer of a run's page data: a change that meets another run's lock
// or a full disk waits in the queue, counts for the next document meanwhile,
// and lands once the lock goes or there is room; one that never can is named
// when the run ends.
#include "store/store_writer.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "held_store_lock.hpp"
#include "launch_test_support.hpp"

namespace pavix {
namespace {

using namespace std::chrono_literals;
using Items = std::map<std::string, std::string>;

constexpr const char* kOrigin = "pavix://localhost";

class StoreWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = DataStore::open(path_);
    ASSERT_TRUE(opened) << opened.error();
    reader_ = std::move(opened).value();
  }

  Items in_file() {
    auto values = reader_->values(kOrigin);
    EXPECT_TRUE(values) << values.error();
    return values ? Items(values->items.begin(), values->items.end()) : Items();
  }
  Items current(const StoreWriter& writer) {
    auto values = writer.current([&] { return reader_->values(kOrigin); });
    EXPECT_TRUE(values) << values.error();
    return values ? Items(values->items.begin(), values->items.end()) : Items();
  }
  static bool eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  testing::TempDir dir_;
  std::string path_ = (dir_.path() / "data.sqlite3").string();
  std::unique_ptr<DataStore> reader_;
};

TEST_F(StoreWriterTest, AChangeHeldUpByALockCountsMeanwhileAndLandsAfter) {
  ASSERT_TRUE(reader_->save(kOrigin, "gone", "1").ok());
  StoreWriter writer(path_, kOrigin);
  testing::HeldStoreLock lock(path_);
  ASSERT_TRUE(lock.held());
  writer.add({StoreChange::Kind::save, "k", "\"v\""});
  writer.add({StoreChange::Kind::remove, "gone", {}});
  // Well past the time a change waits for the lock: still queued, and what
  // the next document would see.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(writer.pending(), 2u);
  EXPECT_EQ(in_file(), (Items{{"gone", "1"}}));
  EXPECT_EQ(current(writer), (Items{{"k", "\"v\""}}));

  lock.release();
  ASSERT_TRUE(eventually([&] { return writer.pending() == 0; }));
  EXPECT_EQ(in_file(), (Items{{"k", "\"v\""}}));
  EXPECT_TRUE(writer.finish(0ms).keys.empty());
}

TEST_F(StoreWriterTest, WhatNeverLandedIsNamedAtTheEnd) {
  StoreWriter writer(path_, kOrigin);
  testing::HeldStoreLock lock(path_);
  ASSERT_TRUE(lock.held());
  writer.add({StoreChange::Kind::save, "a", "1"});
  writer.add({StoreChange::Kind::clear, {}, {}});
  writer.add({StoreChange::Kind::save, "b", "2"});
  const StoreWriter::Unsaved unsaved = writer.finish(300ms);
  EXPECT_EQ(unsaved.keys, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_NE(unsaved.error.find("locked"), std::string::npos) << unsaved.error;
}

// A small file system of its own, mounted for the test (root only).
class SmallDisk {
 public:
  SmallDisk() {
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=512k") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  std::filesystem::path path() const { return dir_.path(); }
  // Fills what room is left.
  void fill() const {
    std::ofstream filler(path() / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  void make_room() const { std::filesystem::remove(path() / "filler"); }

 private:
  testing::TempDir dir_;
  bool mounted_ = false;
};

TEST(StoreWriterFullDisk, AChangeThatFindsNoRoomLandsOnceThereIsSome) {
  SmallDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "mounting a file system needs root";
  const std::string path = (disk.path() / "data.sqlite3").string();
  auto opened = DataStore::open(path);
  ASSERT_TRUE(opened) << opened.error();
  auto reader = std::move(opened).value();
  ASSERT_TRUE(reader->save(kOrigin, "before", "1").ok());
  StoreWriter writer(path, kOrigin);
  disk.fill();
  const std::string big(64 << 10, 'v');
  writer.add({StoreChange::Kind::save, "k", big});
  std::this_thread::sleep_for(600ms);
  ASSERT_EQ(writer.pending(), 1u) << "written with the disk full?";
  disk.make_room();
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (writer.pending() > 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(writer.pending(), 0u);
  auto values = reader->values(kOrigin);
  ASSERT_TRUE(values) << values.error();
  EXPECT_EQ(Items(values->items.begin(), values->items.end()),
            (Items{{"before", "1"}, {"k", big}}));
}

// A page saving in a loop while the file is locked keeps one change a key
// queued; the order across a clear stays.
TEST_F(StoreWriterTest, ChangesOfOneKeyQueueOnceButNeverPastAClear) {
  StoreWriter writer(path_, kOrigin);
  testing::HeldStoreLock lock(path_);
  ASSERT_TRUE(lock.held());
  for (int i = 0; i < 1000; ++i) writer.add({StoreChange::Kind::save, "k", std::to_string(i)});
  writer.add({StoreChange::Kind::clear, {}, {}});
  writer.add({StoreChange::Kind::save, "k", "after"});
  writer.add({StoreChange::Kind::save, "k", "last"});
  // The first save may be in the writer's hands; then the newest before the
  // clear, the clear, and the newest after it.
  EXPECT_LE(writer.pending(), 4u);
  EXPECT_EQ(current(writer), (Items{{"k", "last"}}));
  lock.release();
  ASSERT_TRUE(eventually([&] { return writer.pending() == 0; }));
  EXPECT_EQ(in_file(), (Items{{"k", "last"}}));
}

}  // namespace
}  // namespace pavix
