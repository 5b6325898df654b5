// What pages keep with saveData when several runs of one app are open at
// once: the real binary, several at a time, all on one user's profile folder.
// A loopback server holds the pages at a gate until every run has reached it,
// so that their saves really overlap.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../unit/held_store_lock.hpp"
#include "bridge_support.hpp"
#include "harness.hpp"

namespace pavix::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using bridge_e2e::HttpReply;
using bridge_e2e::LoopbackHttp;

const std::string kApp = std::string(PAVIX_TEST_FIXTURES) + "/stored_data_app";
constexpr int kKeys = 40;

// Holds every page that asks for /gate until `open_at` have asked, or the
// test opens it.
class Gate {
 public:
  void open_at(int count) {
    std::lock_guard lock(lock_);
    open_at_ = count;
  }

  HttpReply pass() {
    std::unique_lock lock(lock_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait_for(lock, 60s, [&] { return arrived_ >= open_at_; });
    return {200, "text/plain; charset=utf-8", "go"};
  }
  bool wait_arrived(int count) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, 60s, [&] { return arrived_ >= count; });
  }
  void open() {
    std::lock_guard lock(lock_);
    open_at_ = 0;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int arrived_ = 0;
  int open_at_ = 1 << 30;
};

// Whether the web view's own local storage of the app's origin has `key` in
// its database (committed, not only in the run's memory).
bool web_view_storage_has(const fs::path& data_home, const std::string& key) {
  const fs::path file =
      data_home / "pavix/webview/data/localstorage/pavix_localhost_0.localstorage";
  sqlite3* db = nullptr;
  bool found = false;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM ItemTable WHERE key = ?1", -1, &statement,
                           nullptr) == SQLITE_OK) {
      sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      found = sqlite3_step(statement) == SQLITE_ROW;
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return found;
}

class StoredData : public ::testing::Test {
 protected:
  std::string gate_url() const { return server_.url("/gate"); }
  // The page data store every run of the profile shares.
  std::string store_file() const {
    return (data_home_.path() / "pavix/webview/page-data.sqlite3").string();
  }

  std::unique_ptr<Pavix> start(const std::string& query, bool reset = false) const {
    RunOptions options;
    options.data_home = data_home_.path().string();
    const json input = {
        {"url", "index.html?" + query}, {"contentDir", kApp}, {"reset", reset}, {"timeout", 60}};
    return std::make_unique<Pavix>(line(input), options);
  }

  // The page's report, once the run has ended as it should and said nothing.
  static json report_of(Pavix& run) {
    const auto status = run.wait_exit();
    EXPECT_EQ(status, 0) << run.err();
    // A run of its own or one of several at once: nothing warns.
    std::istringstream err(run.err());
    for (std::string line; std::getline(err, line);) {
      EXPECT_TRUE(line.starts_with("DEBUG: Received IPC action: ")) << line;
    }
    const json result = json::parse(run.out(), nullptr, false);
    const bool done = result.is_object() && result.value("button", "") == "done";
    EXPECT_TRUE(done) << run.out() << run.err();
    return done ? json::parse(result.value("value", "{}")) : json::object();
  }

  json run_alone(const std::string& query, bool reset = false) const {
    return report_of(*start(query, reset));
  }

  TempDir data_home_;
  Gate gate_;
  LoopbackHttp server_{[this](const bridge_e2e::HttpRequest&) { return gate_.pass(); }};
};

class RunsAtOnce : public StoredData, public ::testing::WithParamInterface<int> {};

TEST_P(RunsAtOnce, EachKeepsEveryKeyItSaved) {
  const int runs = GetParam();
  // The app has run before, so its profile folder is there: two very first
  // runs at once meet the web view's network library making its HSTS
  // database, and that library warns.
  run_alone("look=none");
  gate_.open_at(runs);
  std::vector<std::string> names;
  std::vector<std::unique_ptr<Pavix>> writers;
  for (int r = 0; r < runs; ++r) {
    names.push_back(std::string(1, static_cast<char>('A' + r)));
    writers.push_back(start("run=" + names.back() + "&keys=" + std::to_string(kKeys) +
                            "&gate=" + gate_url()));
  }
  json expected = json::object();
  std::string all;
  for (int r = 0; r < runs; ++r) {
    SCOPED_TRACE("run " + names[r]);
    const json report = report_of(*writers[r]);
    // Read back through loadData; the web view's own copy in localStorage
    // may have dropped some of them by then (see the later run).
    EXPECT_EQ(report["own"].value("loaded", json()), json({{names[r], kKeys}})) << report;
    expected[names[r]] = kKeys;
    all += (all.empty() ? "" : ",") + names[r];
  }

  // A later run finds every key of every run, through loadData and in
  // localStorage alike.
  const json later = run_alone("read=" + all + "&keys=" + std::to_string(kKeys));
  EXPECT_EQ(later.value("loaded", json()), expected);
  EXPECT_EQ(later.value("local", json()), expected);
}

INSTANTIATE_TEST_SUITE_P(StoredData, RunsAtOnce, ::testing::Values(2, 4),
                         [](const auto& info) { return std::to_string(info.param) + "Runs"; });

TEST_F(StoredData, NextDocumentSeesWhatAnotherRunChanged) {
  run_alone("save=gone&value=here");
  // This run's first document has the value; its next one comes after
  // another run has removed it and saved one of its own.
  auto watcher = start("look=gone&gate=" + gate_url() + "&then=look=gone,other");
  ASSERT_TRUE(gate_.wait_arrived(1));
  const json other = run_alone("save=other&value=b&remove=gone");
  EXPECT_EQ(other.value("saved", false), true);
  EXPECT_EQ(other.value("removed", false), true);
  gate_.open();
  const json seen = report_of(*watcher);
  EXPECT_EQ(seen.value("values", json()), json({{"gone", nullptr}, {"other", "b"}}));
  EXPECT_EQ(seen.value("local", json()), json({{"gone", nullptr}, {"other", "\"b\""}}));
}

// Both empty the store every run shares, not only the run's own copy.
TEST_F(StoredData, ResetAndClearDataEmptyTheStore) {
  run_alone("save=x&value=1");
  EXPECT_EQ(run_alone("look=x", true).value("values", json()), json({{"x", nullptr}}));
  EXPECT_EQ(run_alone("look=x").value("values", json()), json({{"x", nullptr}}));
  run_alone("save=y&value=2");
  EXPECT_EQ(run_alone("clear=1&look=y").value("cleared", false), true);
  EXPECT_EQ(run_alone("look=y").value("values", json()), json({{"y", nullptr}}));
}

std::string query_escaped(const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A save that meets another run's lock is answered true and kept: the next
// document of the run sees it while the lock is held, and it lands once the
// lock goes, for the next run.
TEST_F(StoredData, ASaveHeldUpByAnotherRunsLockIsKept) {
  run_alone("look=none");  // the store's file is there
  pavix::testing::HeldStoreLock lock(store_file());
  ASSERT_TRUE(lock.held());
  auto run = start("save=held&value=v&then=" + query_escaped("look=held&hold=" + gate_url()));
  ASSERT_TRUE(gate_.wait_arrived(1));
  lock.release();
  gate_.open();
  const json seen = report_of(*run);
  EXPECT_EQ(seen.value("values", json()), json({{"held", "v"}}));
  EXPECT_EQ(seen.value("local", json()), json({{"held", "\"v\""}}));
  EXPECT_EQ(run_alone("look=held").value("values", json()), json({{"held", "v"}}));
}

// One that never could land is named when the run ends.
TEST_F(StoredData, ASaveThatNeverLandedIsNamedAtTheEnd) {
  run_alone("look=none");
  pavix::testing::HeldStoreLock lock(store_file());
  ASSERT_TRUE(lock.held());
  auto run = start("save=lost&value=v");
  ASSERT_EQ(run->wait_exit(), 0) << run->err();
  EXPECT_NE(run->err().find("Warning: page data could not be saved: key \"lost\": "),
            std::string::npos)
      << run->err();
}

// Keys a page can hold that saveData alone did not write: one written with
// localStorage.setItem under the pavix_ prefix, and one holding a lone
// surrogate.
TEST_F(StoredData, KeysOfEveryKindReachTheNextRun) {
  run_alone("set=lib&value=" + query_escaped(R"({"v":1})"));
  EXPECT_EQ(run_alone("look=lib").value("values", json()), json({{"lib", {{"v", 1}}}}));
  EXPECT_EQ(run_alone("lone=save").value("saved", false), true);
  EXPECT_EQ(run_alone("lone=look").value("lone", json()), "lone");
}

TEST_F(StoredData, ValuesKeptBeforeTheStoreComeAlong) {
  // A value only the web view's own storage holds, as pavix kept them
  // before: the run waits until the web view has written it to its
  // database, and pavix's store goes once the run has ended.
  auto first = start("save=old&value=kept&hold=" + gate_url());
  ASSERT_TRUE(gate_.wait_arrived(1));
  EXPECT_TRUE(eventually([&] { return web_view_storage_has(data_home_.path(), "pavix_old"); }, 30s));
  gate_.open();
  report_of(*first);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::remove(data_home_.path() / "pavix" / "webview" / (std::string("page-data.sqlite3") + suffix));
  }
  EXPECT_EQ(run_alone("look=old").value("values", json()), json({{"old", "kept"}}));
  // Now in the store: were it not, this document would start without it.
  EXPECT_EQ(run_alone("look=old").value("values", json()), json({{"old", "kept"}}));
}

}  // namespace
}  // namespace pavix::e2e
