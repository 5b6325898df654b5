#pragma once
// Another run in the middle of a long write to the page data store: it holds
// the file's write lock until released or gone.
#include <sqlite3.h>

#include <string>

namespace pavix::testing {

class HeldStoreLock {
 public:
  explicit HeldStoreLock(const std::string& file) {
    sqlite3_open(file.c_str(), &db_);
    sqlite3_busy_timeout(db_, 5000);
    held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~HeldStoreLock() {
    release();
    sqlite3_close(db_);
  }
  HeldStoreLock(const HeldStoreLock&) = delete;
  HeldStoreLock& operator=(const HeldStoreLock&) = delete;

  bool held() const { return held_; }
  void release() {
    if (held_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    held_ = false;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

}  // namespace pavix::testing
