// The store saveData writes through to, as several runs use it at once: each
// run has a connection of its own to the one file.
#include "store/data_store.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "launch_test_support.hpp"

namespace pavix {
namespace {

using Items = std::map<std::string, std::string>;

class DataStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<DataStore> connect() const {
    auto store = DataStore::open(path_);
    EXPECT_TRUE(store) << store.error();
    return store ? std::move(*store) : nullptr;
  }

  static Items items_of(DataStore& store, const std::string& origin) {
    auto values = store.values(origin);
    EXPECT_TRUE(values) << values.error();
    return values ? Items(values->items.begin(), values->items.end()) : Items();
  }

  testing::TempDir dir_;
  // A folder that does not exist yet: the store makes it.
  std::string path_ = (dir_.path() / "profile" / "data.sqlite3").string();
};

TEST_F(DataStoreTest, ChangesOfOneConnectionReachTheOther) {
  auto a = connect();
  auto b = connect();
  ASSERT_TRUE(a && b);
  const std::string odd("nul\0 \xC3\xA9 \xE2\x80\xA8", 10);
  ASSERT_TRUE(a->save("pavix://localhost", "k", "1").ok());
  ASSERT_TRUE(a->save("pavix://localhost", "odd", odd).ok());
  ASSERT_TRUE(a->save("http://127.0.0.1:8000", "k", "other origin").ok());
  EXPECT_EQ(items_of(*b, "pavix://localhost"), (Items{{"k", "1"}, {"odd", odd}}));

  // The last writer of a key wins; the other keys stay.
  ASSERT_TRUE(b->save("pavix://localhost", "k", "2").ok());
  EXPECT_EQ(items_of(*a, "pavix://localhost"), (Items{{"k", "2"}, {"odd", odd}}));

  // Adopting fills a key that has no value, and never replaces one.
  ASSERT_TRUE(a->adopt("pavix://localhost", "k", "old").ok());
  ASSERT_TRUE(a->adopt("pavix://localhost", "new", "old").ok());
  EXPECT_EQ(items_of(*b, "pavix://localhost"), (Items{{"k", "2"}, {"new", "old"}, {"odd", odd}}));

  ASSERT_TRUE(b->remove("pavix://localhost", "odd").ok());
  ASSERT_TRUE(b->remove("pavix://localhost", "never there").ok());
  EXPECT_EQ(items_of(*a, "pavix://localhost"), (Items{{"k", "2"}, {"new", "old"}}));

  // Clearing is for one origin only.
  ASSERT_TRUE(a->clear("pavix://localhost").ok());
  EXPECT_EQ(items_of(*b, "pavix://localhost"), Items());
  EXPECT_EQ(items_of(*b, "http://127.0.0.1:8000"), (Items{{"k", "other origin"}}));
}

TEST_F(DataStoreTest, AnOriginIsNewUntilAnyConnectionMarksItKnown) {
  auto a = connect();
  auto b = connect();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->values("pavix://localhost")->origin_known);
  EXPECT_FALSE(a->values("pavix://localhost")->origin_known) << "reading marked it";
  ASSERT_TRUE(a->mark_known("pavix://localhost").ok());
  EXPECT_TRUE(b->values("pavix://localhost")->origin_known);
  EXPECT_TRUE(a->values("pavix://localhost")->origin_known);
  EXPECT_FALSE(b->values("file://")->origin_known);
}

// Runs in processes of their own, as pavix runs are, all let go at once;
// each saves its own keys and one key they all write.
TEST_F(DataStoreTest, ProcessesWritingAtOnceLoseNothing) {
  constexpr int kProcesses = 4;
  constexpr int kKeys = 200;
  connect();  // the file exists before they race to open it
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char byte;
      (void)!::read(gate[0], &byte, 1);  // returns when the parent closes its end
      auto store = DataStore::open(path_);
      bool ok = store.ok();
      for (int k = 0; ok && k < kKeys; ++k) {
        const std::string tag = std::to_string(p);
        ok = (*store)->save("pavix://localhost", tag + "-" + std::to_string(k), tag) &&
             (*store)->save("pavix://localhost", "shared", tag);
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : children) {
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << pid;
  }
  auto reader = connect();
  ASSERT_TRUE(reader);
  const Items items = items_of(*reader, "pavix://localhost");
  EXPECT_EQ(items.size(), static_cast<std::size_t>(kProcesses * kKeys + 1));
  for (int p = 0; p < kProcesses; ++p) {
    for (int k = 0; k < kKeys; ++k) {
      const std::string key = std::to_string(p) + "-" + std::to_string(k);
      ASSERT_EQ(items.count(key), 1u) << key;
    }
  }
  ASSERT_EQ(items.count("shared"), 1u);
  EXPECT_LT(std::stoi(items.at("shared")), kProcesses);
}

TEST_F(DataStoreTest, AFileThatCannotBeAStoreIsRefusedWithTheReason) {
  const auto not_a_folder = dir_.path() / "plain";
  { std::ofstream(not_a_folder) << std::string(4096, 'x'); }
  for (const std::string& path :
       std::vector<std::string>{(not_a_folder / "data.sqlite3").string(), not_a_folder.string()}) {
    SCOPED_TRACE(path);
    auto store = DataStore::open(path);
    ASSERT_FALSE(store);
    EXPECT_FALSE(store.error().empty());
  }
}

}  // namespace
}  // namespace pavix
